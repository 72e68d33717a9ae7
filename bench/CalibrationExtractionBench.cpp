// Speed of the marker point extraction of all frames: 32 unsigned 16-bit frames of 1024² pixels, each with
// 24 markers (radii 4 to 8 pixels, a helix turning from frame to frame, Gaussian noise σ 50), through
// `ConeBeamCalibration::extractPoints(-1)`. Beside it a plain reference over the same frames: a fixed
// threshold halfway between background and marker, one pass of union-find labelling (4-connected) with
// per-label centroid sums, in parallel over the frames. Reported in frames per second (wall clock).

#include "ct/calibration/ConeBeamCalibration.h"
#include "host/core/Log.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include "tests/ct/calibration/MarkerFrameRendering.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	constexpr int kSize = 1024;
	constexpr int kFrames = 32;
	constexpr int kMarkers = 24;
	constexpr double kBackground = 50000.0;
	constexpr double kMarkerValue = 15000.0;

	std::unique_ptr<SharedImageSet> makeFrames()
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int f = 0; f < kFrames; ++f)
		{
			std::vector<MarkerFrameRendering::Disc> discs;
			for (int m = 0; m < kMarkers; ++m)
			{
				const double angle = 0.4 * m + 0.05 * f;
				discs.push_back({512.0 + 300.0 * std::cos(angle), 100.0 + 34.0 * m + 20.0 * std::sin(angle), 4.0 + (m % 5)});
			}
			set->add(std::unique_ptr<MemImage>(
				MarkerFrameRendering::renderFrame(kSize, kSize, discs, kBackground, kMarkerValue, 50.0, unsigned(f + 1))));
		}
		return set;
	}

	const SharedImageSet& frames()
	{
		static const std::unique_ptr<SharedImageSet> set = makeFrames();
		return *set;
	}

	int find(std::vector<int>& parent, int i)
	{
		while (parent[size_t(i)] != i)
		{
			parent[size_t(i)] = parent[size_t(parent[size_t(i)])];
			i = parent[size_t(i)];
		}
		return i;
	}

	/// The plain reference: dark components and their centroids in one frame.
	size_t referenceCentroids(const TypedImage<uint16_t>& frame, std::vector<int>& parent, std::vector<double>& sums)
	{
		const int w = frame.width(), h = frame.height();
		const uint16_t threshold = uint16_t(0.5 * (kBackground + kMarkerValue));
		const uint16_t* v = frame.pointer();
		parent.assign(size_t(w) * h, -1);
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
			{
				const int i = y * w + x;
				if (v[i] >= threshold)
					continue;
				parent[size_t(i)] = i;
				if (x > 0 && parent[size_t(i - 1)] >= 0)
					parent[size_t(find(parent, i))] = find(parent, i - 1);
				if (y > 0 && parent[size_t(i - w)] >= 0)
					parent[size_t(find(parent, i))] = find(parent, i - w);
			}
		sums.assign(size_t(w) * h * 3, 0.0);
		size_t components = 0;
		for (int i = 0; i < w * h; ++i)
			if (parent[size_t(i)] >= 0)
			{
				const int root = find(parent, i);
				if (sums[size_t(root) * 3] == 0.0)
					++components;
				sums[size_t(root) * 3] += 1.0;
				sums[size_t(root) * 3 + 1] += i % w;
				sums[size_t(root) * 3 + 2] += i / w;
			}
		return components;
	}

	void BM_ExtractPointsAllFrames(benchmark::State& state)
	{
		Log::setConsoleOutput(false);
		SharedImageSet& set = const_cast<SharedImageSet&>(frames());
		size_t found = 0;
		for (auto _ : state)
		{
			ConeBeamCalibration calibration(&set);
			calibration.extractPoints(-1);
			std::vector<std::vector<ConeBeamCalibration::PointInfo>> points;
			calibration.imagePoints(points);
			found = 0;
			for (const auto& list : points)
				found += list.size();
		}
		state.counters["frames/s"] = benchmark::Counter(double(kFrames) * double(state.iterations()), benchmark::Counter::kIsRate);
		state.counters["points"] = double(found);
	}
	BENCHMARK(BM_ExtractPointsAllFrames)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

	void BM_PlainThresholdCentroids(benchmark::State& state)
	{
		const SharedImageSet& set = frames();
		size_t found = 0;
		for (auto _ : state)
		{
			std::vector<size_t> perFrame(kFrames, 0);
#pragma omp parallel
			{
				std::vector<int> parent;
				std::vector<double> sums;
#pragma omp for schedule(static)
				for (int f = 0; f < kFrames; ++f)
					perFrame[size_t(f)] = referenceCentroids(static_cast<const TypedImage<uint16_t>&>(*set.mem(f)), parent, sums);
			}
			found = std::accumulate(perFrame.begin(), perFrame.end(), size_t(0));
			benchmark::DoNotOptimize(found);
		}
		state.counters["frames/s"] = benchmark::Counter(double(kFrames) * double(state.iterations()), benchmark::Counter::kIsRate);
		state.counters["points"] = double(found);
	}
	BENCHMARK(BM_PlainThresholdCentroids)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
}

BENCHMARK_MAIN();
