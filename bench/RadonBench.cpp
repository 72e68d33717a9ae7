// Sinograms of a 1024² float frame as grid detection asks for them: the coarse range 0–180° by 0.5°
// (360 angles) and a fine range of 10° by 0.05° (200 angles). Beside `Radon2D`, a plain reference of the
// same sums: every line sampled in one-pixel steps over the frame's whole diagonal, each sample a
// bounds-checked bilinear read in double precision, OpenMP over the angles. Wall and process CPU seconds;
// the counter "maxRelDiff" is the largest difference of the two sinograms relative to the largest value.

#include "host/lib/Radon2D.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <benchmark/benchmark.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

using namespace Ostrelan;

namespace
{
	constexpr int kSize = 1024;

	struct Range
	{
		float min, max, step;
	};
	constexpr Range kRanges[] = {{0.0f, 180.0f, 0.5f}, {37.5f, 47.5f, 0.05f}};

	/// A grid of bright beads (period 64 pixels, rows at 10°) on a faint background, inside the crop disc
	/// of radius 0.4 · 1024 that grid detection leaves.
	const SharedImageSet& frame()
	{
		static const std::unique_ptr<SharedImageSet> set = [] {
			auto image = TypedImage<float>::create(kSize, kSize);
			const double c = std::cos(10.0 * std::numbers::pi / 180.0), s = std::sin(10.0 * std::numbers::pi / 180.0);
			for (int y = 0; y < kSize; ++y)
				for (int x = 0; x < kSize; ++x)
				{
					const double dx = x - kSize / 2.0, dy = y - kSize / 2.0;
					if (std::hypot(dx, dy) >= 0.4 * kSize)
						continue;
					const double u = c * dx + s * dy, v = -s * dx + c * dy;
					const double du = u - 64.0 * std::round(u / 64.0), dv = v - 64.0 * std::round(v / 64.0);
					image->at(x, y) = float(0.05 + std::max(0.0, 1.0 - (du * du + dv * dv) / 36.0));
				}
			return std::make_unique<SharedImageSet>(std::unique_ptr<MemImage>(std::move(image)));
		}();
		return *set;
	}

	int angleCount(const Range& r) { return int(std::ceil((double(r.max) - double(r.min)) / double(r.step) - 1e-4)); }

	/// The reference sums, angle-major: out[angle · offsets + row].
	std::vector<double> reference(const Range& range, int& offsets)
	{
		const auto* image = static_cast<const TypedImage<float>*>(frame().mem(0));
		const float* values = image->pointer();
		const int w = kSize, h = kSize;
		const int half = int(std::ceil(std::hypot(w / 2.0 + 1.0, h / 2.0 + 1.0)));
		offsets = 2 * half + 1;
		const int angles = angleCount(range);
		const int reach = int(std::ceil(std::hypot(w + 2.0, h + 2.0)));
		std::vector<double> out(size_t(angles) * size_t(offsets));
		auto at = [&](double x, double y) {
			const double fx = std::floor(x), fy = std::floor(y);
			const int x0 = int(fx), y0 = int(fy);
			const double ax = x - fx, ay = y - fy;
			double sum = 0.0;
			for (int j = 0; j < 2; ++j)
				for (int i = 0; i < 2; ++i)
				{
					const int xi = x0 + i, yj = y0 + j;
					if (xi < 0 || yj < 0 || xi >= w || yj >= h)
						continue;
					sum += (i ? ax : 1.0 - ax) * (j ? ay : 1.0 - ay) * values[size_t(yj) * size_t(w) + size_t(xi)];
				}
			return sum;
		};
#pragma omp parallel for schedule(dynamic, 4)
		for (int a = 0; a < angles; ++a)
		{
			const double theta = (double(range.min) + a * double(range.step)) * std::numbers::pi / 180.0;
			const double c = std::cos(theta), s = std::sin(theta);
			for (int r = 0; r < offsets; ++r)
			{
				const double o = r - half;
				double sum = 0.0;
				for (int k = -reach; k <= reach; ++k)
					sum += at(w / 2.0 - o * s + k * c, h / 2.0 + o * c + k * s);
				out[size_t(a) * size_t(offsets) + size_t(r)] = sum;
			}
		}
		return out;
	}

	void BM_Radon2D(benchmark::State& state)
	{
		const Range& range = kRanges[state.range(0)];
		Radon2D radon;
		std::unique_ptr<SharedImageSet> sinogram;
		for (auto _ : state)
		{
			sinogram = radon.forward(frame(), range.min, range.max, range.step);
			benchmark::DoNotOptimize(sinogram.get());
		}
		// Once, outside the timing: the difference to the reference.
		int offsets = 0;
		const std::vector<double> ref = reference(range, offsets);
		const auto* s = static_cast<const TypedImage<float>*>(sinogram->mem(0));
		double largest = 0.0, diff = 0.0;
		for (int a = 0; a < s->descriptor().width; ++a)
			for (int r = 0; r < offsets; ++r)
			{
				const double v = ref[size_t(a) * size_t(offsets) + size_t(r)];
				largest = std::max(largest, std::abs(v));
				diff = std::max(diff, std::abs(v - s->at(a, r)));
			}
		state.counters["maxRelDiff"] = diff / largest;
		state.counters["angles"] = s->descriptor().width;
		state.counters["offsets"] = s->descriptor().height;
		state.counters["threads"] = omp_get_max_threads();
	}

	void BM_PlainReference(benchmark::State& state)
	{
		const Range& range = kRanges[state.range(0)];
		int offsets = 0;
		for (auto _ : state)
			benchmark::DoNotOptimize(reference(range, offsets).data());
		state.counters["angles"] = angleCount(range);
		state.counters["offsets"] = offsets;
		state.counters["threads"] = omp_get_max_threads();
	}
}

// Argument 0: 0–180° by 0.5°; argument 1: 37.5–47.5° by 0.05°.
BENCHMARK(BM_Radon2D)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlainReference)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
