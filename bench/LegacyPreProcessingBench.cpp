// Speed of the legacy pre-processing while frames are being loaded: 400 raw frames of 992 × 672 with an
// offset map and three gain levels, converted to logarithms (14-bit detector). A loader thread appends the
// frames to the set while holding the object's mutex and schedules each one on the worker pool; `process`
// then waits for the pool. Beside it, a plain OpenMP loop over the frames (loaded first, in one go) does
// the same per-pixel arithmetic. Reported in frames per second (wall clock, loading included).

#include "ct/Legacy/ProjectionPreProcessing.h"
#include "ct/data/ConeBeamDataUtils.h"
#include "host/core/Log.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	constexpr int kWidth = 992;
	constexpr int kHeight = 672;
	constexpr int kFrames = 400;
	constexpr int kTemplates = 4;
	constexpr size_t kPixels = size_t(kWidth) * kHeight;
	constexpr int kDepth = 14;

	struct Calibration
	{
		std::unique_ptr<TypedImage<float>> offset = TypedImage<float>::create(kWidth, kHeight);
		std::vector<std::unique_ptr<TypedImage<float>>> gains;
		std::vector<std::vector<uint16_t>> raw;

		Calibration()
		{
			for (size_t i = 0; i < kPixels; ++i)
				(*offset)[i] = float(90 + i % 23);
			for (float level : {2500.f, 7000.f, 13000.f})
			{
				auto g = TypedImage<float>::create(kWidth, kHeight);
				for (size_t i = 0; i < kPixels; ++i)
					(*g)[i] = level * (0.97f + 0.0005f * float(i % 121));
				gains.push_back(std::move(g));
			}
			for (int t = 0; t < kTemplates; ++t)
			{
				std::vector<uint16_t> frame(kPixels);
				for (size_t i = 0; i < kPixels; ++i)
					frame[i] = uint16_t(200 + (i * 37 + size_t(t) * 1009) % 15500);
				raw.push_back(std::move(frame));
			}
		}

		std::unique_ptr<MemImage> frame(int k) const
		{
			auto f = TypedImage<uint16_t>::create(kWidth, kHeight);
			std::copy(raw[size_t(k % kTemplates)].begin(), raw[size_t(k % kTemplates)].end(), f->pointer());
			return f;
		}
	};

	const Calibration& calibration()
	{
		static const Calibration c;
		return c;
	}

	void BM_PreProcessingWhileLoading(benchmark::State& state)
	{
		Log::setConsoleOutput(false);
		const Calibration& c = calibration();
		for (auto _ : state)
		{
			auto set = CT::Utils::makeConeBeamData();
			ProjectionPreProcessing pp(*set);
			pp.setOffsetMap(c.offset.get());
			pp.setGainMaps({c.gains[0].get(), c.gains[1].get(), c.gains[2].get()});
			pp.setInputDepth(kDepth);
			pp.init(kFrames, true);
			std::thread loader([&]() {
				for (int k = 0; k < kFrames; ++k)
				{
					auto frame = c.frame(k);
					{
						std::lock_guard<std::mutex> lock(*pp.mutex());
						set->add(std::move(frame));
					}
					pp.scheduleFrame(k);
				}
			});
			loader.join();
			if (!pp.process(nullptr))
				state.SkipWithError("pre-processing failed");
			benchmark::DoNotOptimize(set->mem(kFrames - 1));
		}
		state.counters["frames/s"] = benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
	}

	/// The per-pixel arithmetic of a 14-bit log conversion with an offset and three sorted gain levels.
	uint16_t referencePixel(uint16_t v, float offset, const float* g, const double* gg, double scale)
	{
		constexpr double air = (1 << kDepth) - 1;
		double x = v;
		if (v < air)
		{
			x = float(v) > offset ? double(v) - offset : 0.0;
			int below = -1, above = -1;
			float dBelow = std::numeric_limits<float>::infinity(), dAbove = dBelow;
			for (int j = 0; j < 3; ++j)
			{
				const float t = float(x) - g[j];
				if (t >= 0 && t < dBelow)
					dBelow = t, below = j;
				if (t <= 0 && -t < dAbove)
					dAbove = -t, above = j;
			}
			if (below < 0)
				below = 0, above = 1;
			else if (above < 0)
				below = 1, above = 2;
			if (below == above)
				x *= gg[below] / g[below];
			else
			{
				const double gb = g[below], ga = g[above];
				x *= (ga - x) / (ga - gb) * gg[below] / gb + (x - gb) / (ga - gb) * gg[above] / ga;
			}
			x = std::clamp(x, 0.0, air);
		}
		if (x < 1)
			return 65535;
		return uint16_t(std::clamp(scale * std::log(air / x), 0.0, 65535.0));
	}

	void BM_OpenMPReference(benchmark::State& state)
	{
		const Calibration& c = calibration();
		const double gg[3] = {2500.0, 7000.0, 13000.0};
		const double scale = 65535.0 / std::log(double((1 << kDepth) - 1));
		for (auto _ : state)
		{
			std::vector<std::unique_ptr<MemImage>> frames;
			for (int k = 0; k < kFrames; ++k)
				frames.push_back(c.frame(k));
#pragma omp parallel for schedule(static)
			for (int k = 0; k < kFrames; ++k)
			{
				auto* px = static_cast<uint16_t*>(frames[size_t(k)]->data());
				for (size_t i = 0; i < kPixels; ++i)
				{
					const float g[3] = {(*c.gains[0])[i], (*c.gains[1])[i], (*c.gains[2])[i]};
					px[i] = referencePixel(px[i], (*c.offset)[i], g, gg, scale);
				}
			}
			benchmark::DoNotOptimize(frames.back()->data());
		}
		state.counters["frames/s"] = benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
	}
}

BENCHMARK(BM_PreProcessingWhileLoading)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OpenMPReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
