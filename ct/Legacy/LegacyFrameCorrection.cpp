/*
 * Corrects 16-bit frames for dark offset and gain, converts them to logarithmic or intensity
 * values, and fills masked pixels from their neighbours. correctFrame checks its inputs, corrects
 * each usable pixel, tracks the range of the values before conversion, and writes the frame back
 * only at the end, so an exception leaves it unchanged. computeGlobalGains supplies the mean level
 * of each gain map and sorts the maps by it, an order that the gain extrapolation relies on.
 * fillGaps is independent of both and works directly on the image.
 */
#include "ct/Legacy/LegacyFrameCorrection.h"

#include "host/core/Log.h"
#include "host/lib/Mask.h"
#include "host/lib/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>

namespace Ostrelan::CT
{
	namespace
	{
		constexpr const char* kLegacyFrameCorrectionCategory = "CT.ProjectionPreProcessing";

		template <typename T>
		bool sameShape(const TypedImage<T>* map, const Image& frame)
		{
			// A null map fits every frame, because offset map and defect mask are optional; null
			// gain maps are refused separately in checkInputs.
			return !map || (map->width() == frame.width() && map->height() == frame.height() && map->slices() == frame.slices() &&
							   map->size() == frame.size());
		}

		void checkInputs(const TypedImage<uint16_t>& frame, const LegacyFrameCorrection::Inputs& in)
		{
			bool fits = sameShape(in.defectMask, frame) && sameShape(in.offsetMap, frame);
			for (const TypedImage<float>* g : in.gainMaps)
				fits = fits && g && sameShape(g, frame);
			if (!fits)
				throw std::invalid_argument("Calibration maps do not have the frame's size");
			if (in.gainMaps.size() != in.globalGains.size())
				throw std::invalid_argument("Gain maps and global gains do not match");
			// Only the logarithmic conversion applies the water pre-correction.
			for (double c : in.waterPreCorrection)
				if (in.write && !in.intensityMode && !std::isfinite(c))
					throw std::invalid_argument("Water pre-correction coefficients are not finite numbers");
		}

		/// Factor that brings an offset-corrected value x to the level of the global gains, interpolated
		/// between the two calibration levels around x (or extrapolated from the nearest two).
		double interpolatedGainFactor(double x, const std::vector<const float*>& maps, const std::vector<double>& gains, size_t i)
		{
			const size_t n = maps.size();
			float bestBelow = std::numeric_limits<float>::infinity();
			float bestAbove = std::numeric_limits<float>::infinity();
			int below = -1, above = -1;
			const float xf = float(x);
			for (size_t j = 0; j < n; ++j)
			{
				// Finds the nearest level on each side of the value. A value that equals a level
				// gives t = 0 and sets both indices to the same map, which is handled as a case of
				// its own below.
				const float t = xf - maps[j][i];
				if (t >= 0 && t < bestBelow)
				{
					bestBelow = t;
					below = int(j);
				}
				if (t <= 0 && -t < bestAbove)
				{
					bestAbove = -t;
					above = int(j);
				}
			}
			if (below < 0)
			{
				// Below all levels the first two maps are used, above all levels the last two.
				// This needs at least two maps, which the caller ensures by treating a single map
				// separately, and maps in ascending order.
				below = 0;
				above = 1;
			}
			else if (above < 0)
			{
				below = int(n) - 2;
				above = int(n) - 1;
			}
			else if (below == above)
			{
				const double g = maps[below][i];
				// On an exact hit no interpolation is needed; a level near 0 returns the plain
				// gain instead of dividing by it.
				return g < 1e-10 ? gains[below] : gains[below] / g;
			}
			const double gb = maps[below][i];
			const double ga = maps[above][i];
			// The negated comparisons also catch NaN, which a plain "<= 0" would let through.
			if (!(std::abs(ga - gb) > 0) || !(ga > 0) || !(gb > 0))
				throw std::runtime_error("Gain is zero");
			// Levels 100 and 200 with global gains 110 and 190 give, for x = 150, 0.5 × 1.1 + 0.5
			// × 0.95 = 1.025, so the value becomes 153.75.
			return (ga - x) / (ga - gb) * gains[below] / gb + (x - gb) / (ga - gb) * gains[above] / ga;
		}

		double correctedValue(uint16_t v, size_t i, const LegacyFrameCorrection::Inputs& in, const std::vector<const float*>& maps,
			uint16_t validMax)
		{
			const float offset = (*in.offsetMap)[i];
			const double off = offset;
			// A value at or below the dark offset becomes 0 rather than negative.
			double x = float(v) > offset ? double(v) - off : 0.0;
			if (maps.size() == 1)
			{
				// A gain level equal to the dark offset carries no gain information: leave the value as it is.
				const double denominator = double(maps[0][i]) - off;
				// A raw value of 1050, an offset of 50, a level of 2050 and a global gain of 1800
				// give 1000 × 1800 / 2000 = 900.
				if (denominator != 0)
					x = x * in.globalGains[0] / denominator;
			}
			else
				x *= interpolatedGainFactor(x, maps, in.globalGains, i);
			return std::clamp(x, 0.0, double(validMax));
		}

		/// Logarithmic conversion; `exceeded` counts results that left the 16-bit range.
		double logValue(double x, const LegacyFrameCorrection::Inputs& in, bool& exceeded)
		{
			const double y = x + in.intensityShift;
			// Keeps zero and negative values out of the logarithm. This return skips the water
			// pre-correction and is not counted as exceeded.
			if (y < 1)
				return 65535.0;
			// An air value of 10000, y = 1000 and a factor of 10000 give about 23025.85. A y above
			// a positive air value makes the logarithm negative; with a positive factor the result
			// is then set to 0 and counted.
			double r = in.scaleFactor * std::log(in.airValue / y);
			// Results up to 65535.5 are not counted, since the caller's conversion to 16 bits cuts
			// them to 65535 anyway.
			if (r > 65535.5)
			{
				r = 65535.0;
				exceeded = true;
			}
			else if (r < 0)
			{
				r = 0.0;
				exceeded = true;
			}
			else if (std::isnan(r))
				r = 0.0;
			if (!in.waterPreCorrection.empty())
			{
				// Evaluates a polynomial in u = r / 65535, the k-th coefficient (from 0)
				// multiplying the k-th power. Coefficients 0, 0.5, 0.5 turn u = 0.5 into 0.375; 0,
				// 1 leave the value as it is.
				const float u = float(r / 65535.0);
				double s = 0.0, power = 1.0;
				for (double c : in.waterPreCorrection)
				{
					s += c * power;
					power *= u;
				}
				// clamp would pass a NaN on, which is why checkInputs refuses coefficients that
				// are not finite.
				r = std::clamp(65535.0 * s, 0.0, 65535.0);
			}
			return r;
		}

		double intensityValue(double x, const LegacyFrameCorrection::Inputs& in)
		{
			double y = x + in.intensityShift;
			if (in.scaleIntensities)
				y *= in.scaleFactor;
			// NaN has to be tested first, because clamp returns it unchanged.
			return std::isnan(y) ? 0.0 : std::clamp(y, 0.0, 65535.0);
		}
	}

	namespace
	{
		bool insideBox(size_t i, int width, const LegacyFrameCorrection::Inputs& in)
		{
			const int x = int(i % size_t(width)), y = int(i / size_t(width));
			// The box is half-open: statsX0 and statsY0 belong to it, statsX1 and statsY1 do not.
			return x >= in.statsX0 && x < in.statsX1 && y >= in.statsY0 && y < in.statsY1;
		}
	}

	uint16_t LegacyFrameCorrection::validMaximum(int inputDepth)
	{
		// A depth of 12 gives 4095; a depth outside 1 to 16 counts as the full 16 bits.
		if (inputDepth >= 1 && inputDepth <= 16)
			return uint16_t((1u << inputDepth) - 1u);
		return 65535;
	}

	LegacyFrameCorrection::Range LegacyFrameCorrection::correctFrame(TypedImage<uint16_t>& frame, const Inputs& in)
	{
		checkInputs(frame, in);
		const size_t n = frame.size();
		const uint16_t validMax = validMaximum(in.inputDepth);
		// Without an offset map or without gain maps the raw values go straight to range and
		// conversion.
		const bool correct = in.offsetMap && !in.gainMaps.empty();
		// A box without width means that the whole frame counts.
		const bool statsBox = in.statsX1 > in.statsX0;
		const int width = std::max(frame.width(), 1);
		const uint16_t* raw = frame.pointer();
		std::vector<const float*> maps;
		for (const TypedImage<float>* g : in.gainMaps)
			maps.push_back(g->pointer());
		// Converted values wait here until the whole frame succeeded.
		std::unique_ptr<uint16_t[]> converted(in.write ? new uint16_t[n] : nullptr);
		Range range;
		size_t exceeded = 0;
		for (size_t i = 0; i < n; ++i)
		{
			const uint16_t v = raw[i];
			bool valid = !in.defectMask || (*in.defectMask)[i] == 0;
			if (valid && in.frameMask)
				valid = in.frameMask->maskValue(Eigen::Vector3i(frame.coord(i).head<3>()), float(v)) != 0;
			// Saturated and masked pixels keep their raw value. Saturated ones still enter the
			// range, masked ones do not, and both are converted.
			const double x = (v >= validMax || !valid || !correct) ? double(v) : correctedValue(v, i, in, maps, validMax);
			if (valid && (!statsBox || insideBox(i, width, in)))
			{
				range.min = std::min(range.min, x);
				range.max = std::max(range.max, x);
			}
			if (!in.write)
				continue;
			bool out = false;
			const double y = in.intensityMode ? intensityValue(x, in) : logValue(x, in, out);
			if (out && valid)
				++exceeded;
			// The conversion cuts off the fraction: 23025.85 is stored as 23025.
			converted[i] = uint16_t(y);
		}
		if (in.write)
			std::copy(converted.get(), converted.get() + n, frame.pointer());
		if (exceeded > 0)
			LOG_INFO(kLegacyFrameCorrectionCategory, "Warning: " << exceeded << " values exceeded valid range");
		return range;
	}

	bool LegacyFrameCorrection::computeGlobalGains(std::vector<TypedImage<float>*>& gainMaps, const TypedImage<uint8_t>* defectMask,
		std::vector<double>& globalGains)
	{
		if (gainMaps.empty())
			return true;
		// All checks come before the first change, so a false result leaves both of the caller's
		// lists as they were.
		for (const TypedImage<float>* g : gainMaps)
			if (!g || !sameShape(g, *gainMaps.front()))
				return false;
		if (!sameShape(defectMask, *gainMaps.front()))
			return false;
		const size_t p = size_t(gainMaps.front()->width()) * size_t(gainMaps.front()->height());
		size_t defective = 0;
		if (defectMask)
			for (size_t i = 0; i < p; ++i)
				defective += (*defectMask)[i] != 0;
		// Dividing by the root of the pixel count twice gives the mean while keeping the running
		// sum small: 10, 20, 30 and 40 with b = 2 sum to 50, and 50 / 2 = 25.
		const double b = std::sqrt(double(p - defective));
		std::vector<double> gains;
		for (const TypedImage<float>* g : gainMaps)
		{
			double sum = 0.0;
			for (size_t i = 0; i < p; ++i)
				if (!defectMask || (*defectMask)[i] == 0)
					sum += (*g)[i] / b;
			gains.push_back(sum / b);
		}
		std::vector<size_t> order(gains.size());
		std::iota(order.begin(), order.end(), size_t(0));
		// Sorting indices instead of the gains keeps each map paired with its own gain.
		std::sort(order.begin(), order.end(), [&](size_t a, size_t c) { return gains[a] < gains[c]; });
		std::vector<TypedImage<float>*> sortedMaps;
		globalGains.clear();
		for (size_t k : order)
		{
			sortedMaps.push_back(gainMaps[k]);
			globalGains.push_back(gains[k]);
		}
		gainMaps = std::move(sortedMaps);
		return true;
	}

	int LegacyFrameCorrection::fillGaps(MemImage* image, const TypedImage<uint8_t>* mask)
	{
		// The cast gives null for a null image or another pixel type, and nothing is filled then.
		auto* frame = dynamic_cast<TypedImage<uint16_t>*>(image);
		if (!mask || !frame || !sameShape(mask, *frame))
			return 0;
		const int w = frame->width(), h = frame->height() * frame->slices();
		const size_t n = frame->size();
		std::vector<uint8_t> current(mask->pointer(), mask->pointer() + n);
		const size_t total = size_t(std::count_if(current.begin(), current.end(), [](uint8_t m) { return m != 0; }));
		// Each pass reads the mask as it was when the pass began and records filled pixels here,
		// so the result does not depend on the scan order. In a single row 100, gap, gap, gap, 200
		// the first pass fills the outer gaps with 100 and 200, the second the middle one with
		// 150.
		std::vector<uint8_t> next = current;
		uint16_t* px = frame->pointer();
		size_t filled = 0;
		while (filled < total)
		{
			const size_t before = filled;
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
				{
					const size_t j = size_t(y) * size_t(w) + size_t(x);
					if (!current[j])
						continue;
					unsigned sum = 0, count = 0;
					auto take = [&](size_t k) {
						if (!current[k])
						{
							sum += px[k];
							++count;
						}
					};
					if (x > 0)
						take(j - 1);
					if (x + 1 < w)
						take(j + 1);
					if (y > 0)
						take(j - size_t(w));
					if (y + 1 < h)
						take(j + size_t(w));
					if (count > 0)
					{
						// Integer division rounds down: 100 and 101 give 100. Four 16-bit values
						// cannot overflow the sum.
						px[j] = uint16_t(sum / count);
						next[j] = 0;
						++filled;
					}
				}
			current = next;
			// A pass without progress means that no gap has a usable neighbour, as in a fully
			// masked frame; without this exit the loop would never end.
			if (filled == before)
				break;
		}
		return int(filled);
	}
}
