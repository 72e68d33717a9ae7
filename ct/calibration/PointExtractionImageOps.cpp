#include "ct/calibration/PointExtractionImageOps.h"

#include "ct/Legacy/Vision.h"
#include "host/lib/TypedImage.h"

#include <algorithm>
#include <type_traits>

namespace Ostrelan::CT::PointExtractionOps
{
	namespace
	{
		bool sameSize(const MemImage& a, const MemImage& b) { return a.width() == b.width() && a.height() == b.height(); }

		/// A double as the pixel type stores it: truncated toward zero for integer types.
		template <typename T>
		double asPixel(double v)
		{
			if constexpr (std::is_integral_v<T>)
				return double(T(v));
			else
				return v;
		}

		/// Calls emit(k, value) for every pixel k of every closed masked run of one line of n pixels, whose
		/// k-th pixel has the value value(k) and is masked when masked(k).
		template <typename T, typename Value, typename Masked, typename Emit>
		void forEachClosedRun(int n, Value value, Masked masked, Emit emit)
		{
			int k = 0;
			while (k < n)
			{
				if (!masked(k))
				{
					++k;
					continue;
				}
				const int a = k;
				while (k < n && masked(k))
					++k;
				const int e = k;
				// A run that reaches the end of the line has no value after it, and a run of one pixel has no
				// ramp: both keep their values.
				if (e >= n || e - a < 2)
					continue;
				const double end = asPixel<T>(e <= n - 2 ? (double(value(e)) + double(value(e + 1))) / 2.0 : double(value(e)));
				double start = end;
				if (a >= 2)
					start = asPixel<T>((double(value(a - 2)) + double(value(a - 1))) / 2.0);
				else if (a == 1)
					start = asPixel<T>(double(value(0)));
				for (int i = a; i < e; ++i)
				{
					const double g = double(i - a) / double(e - a - 1);
					emit(i, asPixel<T>(start * (1.0 - g) + end * g));
				}
			}
		}
	}

	template <typename T>
	void thresholdImage(const TypedImage<T>& values, TypedImage<uint16_t>& result, T low, T high, int mode)
	{
		if (mode < 0 || mode > 2 || !sameSize(values, result))
			return;
		const size_t n = size_t(values.width()) * size_t(values.height());
		const T* v = values.pointer();
		uint16_t* out = result.pointer();
		for (size_t i = 0; i < n; ++i)
		{
			bool inside = false;
			if (mode == 0)
				inside = v[i] <= low;
			else if (mode == 1)
				inside = v[i] >= low;
			else
				inside = low <= v[i] && v[i] <= high;
			out[i] = inside ? 1 : 0;
		}
	}

	template <typename T>
	int computeWatershedLabels(const TypedImage<T>& values, TypedImage<uint16_t>& labels)
	{
		if (!sameSize(values, labels))
			return 0;
		const int w = values.width(), h = values.height();
		const int n = w * h;
		const T* v = values.pointer();
		uint16_t* label = labels.pointer();

		// Neighbours in the fixed order left, right, up, down; -1 outside the image.
		auto neighbour = [w, h](int p, int i) {
			const int x = p % w, y = p / w;
			switch (i)
			{
				case 0: return x > 0 ? p - 1 : -1;
				case 1: return x + 1 < w ? p + 1 : -1;
				case 2: return y > 0 ? p - w : -1;
				default: return y + 1 < h ? p + w : -1;
			}
		};

		std::vector<T> lowest(size_t(std::max(n, 0)));
		for (int p = 0; p < n; ++p)
		{
			T m = v[p];
			for (int i = 0; i < 4; ++i)
				if (const int q = neighbour(p, i); q >= 0)
					m = std::min(m, v[q]);
			lowest[size_t(p)] = m;
		}

		labels.fill(kUnlabelled);
		if (n == 0)
			return 1;
		T minimum{}, maximum{};
		values.getRange(minimum, maximum);
		TypedImage<uint16_t> plateau(w, h);
		thresholdImage(values, plateau, minimum, minimum, 2);
		int k = Vision::findConnectedComponents(&plateau, &labels, -1, -1);
		if (k < 0)
		{
			// Too many plateaus for 16-bit labels: every pixel finds its region by descent instead.
			labels.fill(kUnlabelled);
			k = 0;
		}
		for (int p = 0; p < n; ++p)
			if (label[p] == 0)
				label[p] = kUnlabelled;

		// One descent per unlabelled pixel. The visited set of a descent is a stamp per pixel: a pixel is
		// visited by the current descent when its stamp equals the descent's number, so emptying the set
		// costs nothing.
		constexpr int lastRegion = kUnlabelled - 1;
		std::vector<uint32_t> visited(size_t(n), 0);
		uint32_t descent = 0;
		std::vector<int> path, stack;
		for (int p = 0; p < n; ++p)
		{
			if (label[p] != kUnlabelled)
				continue;
			++descent;
			path.assign(1, p);
			stack.assign(1, p);
			visited[size_t(p)] = descent;
			int reached = -1;
			while (!stack.empty() && reached < 0)
			{
				const int q = stack.back();
				stack.pop_back();
				for (int i = 0; i < 4;)
				{
					const int m = neighbour(q, i);
					if (m < 0 || visited[size_t(m)] == descent || std::min(v[q], v[m]) != lowest[size_t(q)])
					{
						++i;
						continue;
					}
					if (label[m] != kUnlabelled)
					{
						reached = label[m];
						break;
					}
					path.push_back(m);
					visited[size_t(m)] = descent;
					if (lowest[size_t(q)] > lowest[size_t(m)])
					{
						// Steeper ground: the descent goes on from m alone.
						stack.assign(1, m);
						break;
					}
					// Same level: the plateau grows, and q's neighbours are scanned again.
					stack.push_back(m);
					i = 0;
				}
			}
			if (reached < 0)
			{
				if (k < lastRegion)
					++k;
				reached = k;
			}
			for (int q : path)
				label[q] = uint16_t(reached);
		}
		return k + 1;
	}

	template <typename T>
	void interpolateMaskedRuns(const TypedImage<T>& values, TypedImage<T>& result, const TypedImage<uint8_t>& mask, int mode)
	{
		if (!sameSize(values, result) || !sameSize(values, mask))
			return;
		const int w = values.width(), h = values.height();
		const size_t count = size_t(w) * size_t(h);
		const T* v = values.pointer();
		const uint8_t* masked = mask.pointer();
		T* out = result.pointer();
		std::copy(v, v + count, out);
		if (mode < 1 || mode > 3)
			return;

		// Mode 3 needs both ramps before it can combine them; modes 1 and 2 write theirs directly.
		std::vector<double> rowRamp, columnRamp;
		std::vector<uint8_t> inRowRun, inColumnRun;
		if (mode == 3)
		{
			rowRamp.assign(count, 0.0);
			columnRamp.assign(count, 0.0);
			inRowRun.assign(count, 0);
			inColumnRun.assign(count, 0);
		}
		if (mode == 1 || mode == 3)
			for (int y = 0; y < h; ++y)
			{
				const size_t base = size_t(y) * size_t(w);
				forEachClosedRun<T>(w, [&](int k) { return v[base + size_t(k)]; }, [&](int k) { return masked[base + size_t(k)] != 0; },
					[&](int k, double value) {
						if (mode == 1)
							out[base + size_t(k)] = T(value);
						else
						{
							rowRamp[base + size_t(k)] = value;
							inRowRun[base + size_t(k)] = 1;
						}
					});
			}
		if (mode == 2 || mode == 3)
			for (int x = 0; x < w; ++x)
			{
				auto at = [x, w](int k) { return size_t(k) * size_t(w) + size_t(x); };
				forEachClosedRun<T>(h, [&](int k) { return v[at(k)]; }, [&](int k) { return masked[at(k)] != 0; },
					[&](int k, double value) {
						if (mode == 2)
							out[at(k)] = T(value);
						else
						{
							columnRamp[at(k)] = value;
							inColumnRun[at(k)] = 1;
						}
					});
			}
		if (mode == 3)
			for (size_t i = 0; i < count; ++i)
				if (inRowRun[i] && inColumnRun[i])
					out[i] = T(asPixel<T>((rowRamp[i] + columnRamp[i]) / 2.0));
	}

	template int computeWatershedLabels<uint8_t>(const TypedImage<uint8_t>&, TypedImage<uint16_t>&);
	template int computeWatershedLabels<uint16_t>(const TypedImage<uint16_t>&, TypedImage<uint16_t>&);
	template int computeWatershedLabels<float>(const TypedImage<float>&, TypedImage<uint16_t>&);
	template void thresholdImage<uint8_t>(const TypedImage<uint8_t>&, TypedImage<uint16_t>&, uint8_t, uint8_t, int);
	template void thresholdImage<uint16_t>(const TypedImage<uint16_t>&, TypedImage<uint16_t>&, uint16_t, uint16_t, int);
	template void thresholdImage<float>(const TypedImage<float>&, TypedImage<uint16_t>&, float, float, int);
	template void interpolateMaskedRuns<uint8_t>(const TypedImage<uint8_t>&, TypedImage<uint8_t>&, const TypedImage<uint8_t>&, int);
	template void interpolateMaskedRuns<uint16_t>(const TypedImage<uint16_t>&, TypedImage<uint16_t>&, const TypedImage<uint8_t>&, int);
	template void interpolateMaskedRuns<float>(const TypedImage<float>&, TypedImage<float>&, const TypedImage<uint8_t>&, int);
}
