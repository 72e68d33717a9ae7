// Speed of two augmentation operations of the machine-learning pipeline on the CPU and GPU devices: the
// fixture mask on 64 frames of 512 x 512 floats and the CT edge fading on a 256^3 short volume; beside them
// plain OpenMP loops of the same formulas (double arithmetic, the same store rule).
//
//   build/release/bin/bench_XRayAugmentationBench

#include "bench/BenchEnvironment.h"
#include "ct/ml/augmentation/SmoothCTEdgesOperation.h"
#include "ct/ml/augmentation/XRayFixtureOperation.h"
#include "host/gl/GlHeaders.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

using namespace Ostrelan;

namespace
{
	// Each operation runs once untimed on a set filled with a repeating pattern and then
	// repeatedly on that same set, with range(0) picking the device. The matching OpenMP loops
	// start from the same pattern in a plain vector and rewrite it in place, so their figures
	// contain the arithmetic without image or set handling. All four turn element count times
	// iterations into a rate counter, which makes an operation and its loop directly comparable.
	constexpr int kFrames = 64, kSide = 512, kVolume = 256;

	std::shared_ptr<SharedImageSet> fixtureStack()
	{
		auto set = std::make_shared<SharedImageSet>();
		for (int f = 0; f < kFrames; ++f)
		{
			auto image = TypedImage<float>::create(kSide, kSide, 1, 1);
			for (size_t i = 0; i < image->size(); ++i)
				(*image)[i] = float(i % 101) + 0.25f;
			set->add(std::unique_ptr<MemImage>(std::move(image)));
		}
		return set;
	}

	std::shared_ptr<SharedImageSet> ctVolume()
	{
		auto set = std::make_shared<SharedImageSet>();
		auto image = TypedImage<int16_t>::create(kVolume, kVolume, kVolume, 1);
		for (size_t i = 0; i < image->size(); ++i)
			(*image)[i] = int16_t(int(i % 2001) - 1000);
		set->add(std::unique_ptr<MemImage>(std::move(image)));
		return set;
	}

	/// range(0): 0 CPU device, 1 GPU device.
	void BM_FixtureOperation(benchmark::State& state)
	{
		Bench::environment();
		auto set = fixtureStack();
		CT::XRayFixtureOperation op;
		op.setComputingDevice(state.range(0) ? ML::ComputingDevice::GPU : ML::ComputingDevice::CPU);
		// This untimed call keeps work that is done once, on first use, out of the figures.
		op.process(set);
		for (auto _ : state)
		{
			op.process(set);
			// GL commands may still be queued when process() returns; waiting for them makes the
			// loop time finished work instead of its submission.
			if (state.range(0))
				glFinish();
		}
		state.counters["pixels/s"] = benchmark::Counter(double(kFrames) * kSide * kSide * double(state.iterations()), benchmark::Counter::kIsRate);
	}

	void BM_FixtureOpenMP(benchmark::State& state)
	{
		std::vector<float> values(size_t(kFrames) * kSide * kSide);
		// The inner modulo restarts the pattern at each frame, as fixtureStack() does: index
		// 262144, the first pixel of frame 1, gets 0.25 again and not 49.25.
		for (size_t i = 0; i < values.size(); ++i)
			values[i] = float(i % (size_t(kSide) * kSide) % 101) + 0.25f;
		const double radius = 0.5;
		for (auto _ : state)
		{
#pragma omp parallel for schedule(static)
			for (int f = 0; f < kFrames; ++f)
				for (int y = 0; y < kSide; ++y)
				{
					float* row = values.data() + (size_t(f) * kSide + size_t(y)) * kSide;
					const double cy = (y + 0.5) / kSide - 0.5;
					for (int x = 0; x < kSide; ++x)
					{
						const double cx = (x + 0.5) / kSide - 0.5;
						// Pixel centres are taken in units of the image side, so the circle
						// touches the borders. In row 0, cy is about -0.499 and only x = 240 to
						// 271 keep their values.
						if (!(std::sqrt(cx * cx + cy * cy) < radius))
							row[x] = 0.0f;
					}
				}
			benchmark::DoNotOptimize(values.data());
		}
		state.counters["pixels/s"] = benchmark::Counter(double(kFrames) * kSide * kSide * double(state.iterations()), benchmark::Counter::kIsRate);
	}

	void BM_SmoothCTEdgesOperation(benchmark::State& state)
	{
		Bench::environment();
		auto set = ctVolume();
		CT::SmoothCTEdgesOperation op;
		// Has to equal the constant air in BM_SmoothCTEdgesOpenMP, or the two would time different
		// formulas.
		op.airValue() = 0;
		op.setComputingDevice(state.range(0) ? ML::ComputingDevice::GPU : ML::ComputingDevice::CPU);
		op.process(set);
		for (auto _ : state)
		{
			op.process(set);
			if (state.range(0))
				glFinish();
		}
		state.counters["voxels/s"] = benchmark::Counter(double(kVolume) * kVolume * kVolume * double(state.iterations()), benchmark::Counter::kIsRate);
	}

	void BM_SmoothCTEdgesOpenMP(benchmark::State& state)
	{
		std::vector<int16_t> values(size_t(kVolume) * kVolume * kVolume);
		for (size_t i = 0; i < values.size(); ++i)
			values[i] = int16_t(int(i % 2001) - 1000);
		const int air = 0;
		for (auto _ : state)
		{
#pragma omp parallel for schedule(static)
			for (int z = 0; z < kVolume; ++z)
				for (int y = 0; y < kVolume; ++y)
					for (int x = 0; x < kVolume; ++x)
					{
						const double d = std::max({std::abs((x + 0.5) / kVolume - 0.5), std::abs((y + 0.5) / kVolume - 0.5), std::abs((z + 0.5) / kVolume - 0.5)});
						// The weight climbs from 0 at a face to 1 over 5 % of the edge, here 12.8
						// voxels: layer 0 gets 0.039, layer 12 gets 0.977 and layer 13 the full 1.
						const double w = std::min(std::max((0.5 - d) / 0.05, 0.0), 1.0);
						int16_t& v = values[(size_t(z) * kVolume + size_t(y)) * kVolume + size_t(x)];
						// Limited before the cast, since converting an out-of-range double to
						// int16_t is undefined. A value of 1000 in layer 0 becomes 39.06 and is
						// stored as 39.
						const double r = std::clamp((double(v) - air) * w, -32768.0, 32767.0);
						v = int16_t(std::round(r));
					}
			benchmark::DoNotOptimize(values.data());
		}
		state.counters["voxels/s"] = benchmark::Counter(double(kVolume) * kVolume * kVolume * double(state.iterations()), benchmark::Counter::kIsRate);
	}
}

// Wall time is needed because OpenMP workers and the GPU do work that the CPU time of the calling
// thread does not show.
BENCHMARK(BM_FixtureOperation)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FixtureOpenMP)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmoothCTEdgesOperation)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmoothCTEdgesOpenMP)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
