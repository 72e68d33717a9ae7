// Speed of bead detection on a 1024² frame of the bead-grid phantom (radius 5 px, period 84 px at 10°, a
// radial distortion of 6 px at the corners, 2 % noise; 145 beads wholly inside): the Hough detector as the
// grid correction calls it, beside a plain reference doing the least a detector must (a threshold halfway
// between background and bead, one raster pass of 4-connected labelling with union–find and per-label
// sums, the centroid of every component). Milliseconds per frame. Example:
//   OMP_NUM_THREADS=2 bench_BeadDetectionBench

#include "ct/grid/GridBasedDistortionCorrectionUtils.h"
#include "host/core/Log.h"
#include "tests/ct/grid/BeadGridPhantom.h"

#include <benchmark/benchmark.h>

#include <numeric>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	const BeadGrid::Phantom& phantom()
	{
		static const BeadGrid::Phantom p = [] {
			Log::setConsoleOutput(false);
			BeadGrid::Spec spec;
			spec.width = spec.height = 1024;
			spec.lattice = {{511.5 + 13.3, 511.5 - 7.1}, 84.0, 10.0};
			spec.distortion = BeadGrid::Distortion::radial({511.5, 511.5}, 6.0 / std::pow(511.5 * std::sqrt(2.0), 3));
			spec.noiseSigma = 0.02;
			return BeadGrid::Phantom(spec);
		}();
		return p;
	}

	void BM_HoughDetectPoints(benchmark::State& state)
	{
		auto image = phantom().image();
		size_t found = 0;
		for (auto _ : state)
		{
			const auto detections = GridBasedDistortionCorrectionUtils::houghDetectPoints(*image, {2, 15}, 0.2f, 0.8f, 5);
			found = detections.size();
			benchmark::DoNotOptimize(detections.data());
		}
		state.counters["beads"] = double(found);
		state.counters["inside"] = double(phantom().insideCount());
	}

	/// The reference: dark pixels below the threshold, labelled in one raster pass (left and upper
	/// neighbours, union–find on provisional labels), sums of count, x and y per provisional label folded
	/// into their roots, one centroid per component.
	std::vector<Eigen::Vector2d> thresholdAndLabel(const std::vector<float>& pixels, int w, int h, float threshold)
	{
		std::vector<int> labels(pixels.size(), 0);
		std::vector<int> parent = {0};
		std::vector<double> count = {0}, sx = {0}, sy = {0};
		auto find = [&](int a) {
			while (parent[a] != a)
				a = parent[a] = parent[parent[a]];
			return a;
		};
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
			{
				const size_t i = size_t(y) * w + x;
				if (!(pixels[i] < threshold))
					continue;
				const int left = x > 0 ? labels[i - 1] : 0, up = y > 0 ? labels[i - w] : 0;
				int label;
				if (!left && !up)
				{
					label = int(parent.size());
					parent.push_back(label);
					count.push_back(0);
					sx.push_back(0);
					sy.push_back(0);
				}
				else
				{
					label = left ? left : up;
					if (left && up)
					{
						const int a = find(left), b = find(up);
						if (a != b)
							parent[std::max(a, b)] = std::min(a, b);
					}
				}
				labels[i] = label;
				count[label] += 1;
				sx[label] += x;
				sy[label] += y;
			}
		std::vector<Eigen::Vector2d> centres;
		for (size_t l = parent.size() - 1; l >= 1; --l)
		{
			const int root = find(int(l));
			if (root != int(l))
			{
				count[root] += count[l];
				sx[root] += sx[l];
				sy[root] += sy[l];
			}
		}
		for (size_t l = 1; l < parent.size(); ++l)
			if (find(int(l)) == int(l))
				centres.emplace_back(sx[l] / count[l], sy[l] / count[l]);
		return centres;
	}

	void BM_ThresholdAndLabelReference(benchmark::State& state)
	{
		const BeadGrid::Phantom& p = phantom();
		const float threshold = float(p.spec().background - 0.5 * p.spec().darkening);
		size_t found = 0;
		for (auto _ : state)
		{
			const auto centres = thresholdAndLabel(p.pixels(), p.spec().width, p.spec().height, threshold);
			found = centres.size();
			benchmark::DoNotOptimize(centres.data());
		}
		state.counters["beads"] = double(found);
		state.counters["inside"] = double(p.insideCount());
	}
}

BENCHMARK(BM_HoughDetectPoints)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ThresholdAndLabelReference)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

BENCHMARK_MAIN();
