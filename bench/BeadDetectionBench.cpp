// Speed of bead detection on 1024² frames of the bead-grid phantom.
//
// The Hough detector, on a frame of dark beads (radius 5 px, period 84 px at 10°, a radial distortion of 6 px
// at the corners, 2 % noise; 145 beads wholly inside), as the grid correction calls it, beside a plain
// reference doing the least a detector must (a threshold halfway between background and bead, one raster
// pass of 4-connected labelling with union–find and per-label sums, the centroid of every component).
//
// The opening detector, on the same grid as a bead image (bright beads of value 1 on 0, 2 % noise), with the
// lattice known: the opening pass alone (a disc of radius 2 on the thresholded frame); the whole detector
// as it runs (GPU expressions where the engine takes them; the statistics of every label in one pass over
// the label image); the per-component expression reductions (moments, area, clearance of every label, each
// a pass over the whole frame) on the CPU and on the GPU, which cost some 10⁴ times the reference and which
// the detector therefore does not use; and a plain reference (threshold, the same labelling, then centroid,
// area and clearance of every label in one pass over the pixels plus one pass per label for the clearance's
// nearest outside pixel within the label's box).
// Milliseconds per frame. Example:
//   OMP_NUM_THREADS=2 bench_BeadDetectionBench

#include "bench/BenchEnvironment.h"
#include "ct/grid/GridBasedDistortionCorrectionUtils.h"
#include "ct/imagemath/OpeningDetectorExpressions.h"
#include "host/core/Log.h"
#include "host/lib/ConnectedComponentsAlgorithm.h"
#include "host/lib/SharedImageSet.h"
#include "tests/ct/grid/BeadGridPhantom.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <numeric>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	BeadGrid::Spec gridSpec(bool beadImage)
	{
		BeadGrid::Spec spec;
		spec.width = spec.height = 1024;
		spec.lattice = {{511.5 + 13.3, 511.5 - 7.1}, 84.0, 10.0};
		spec.distortion = BeadGrid::Distortion::radial({511.5, 511.5}, 6.0 / std::pow(511.5 * std::sqrt(2.0), 3));
		spec.noiseSigma = 0.02;
		spec.beadImage = beadImage;
		spec.darkening = beadImage ? 1.0 : 0.7;
		return spec;
	}

	const BeadGrid::Phantom& darkBeads()
	{
		static const BeadGrid::Phantom p = [] {
			Log::setConsoleOutput(false);
			return BeadGrid::Phantom(gridSpec(false));
		}();
		return p;
	}

	const BeadGrid::Phantom& brightBeads()
	{
		Bench::environment();
		static const BeadGrid::Phantom p(gridSpec(true));
		return p;
	}

	/// Per label: the centroid, the pixel count and the distance from the centroid to the nearest pixel of
	/// another label (searched in the label's box grown until a ring holds no nearer candidate).
	struct Component
	{
		Eigen::Vector2d centre = Eigen::Vector2d::Zero();
		double area = 0.0;
		double clearance = 0.0;
	};

	/// The reference: pixels on the bead side of the threshold, labelled in one raster pass (left and upper
	/// neighbours, union–find on provisional labels), sums of count, x and y per provisional label folded
	/// into their roots; with clearance, the nearest pixel outside each component.
	std::vector<Component> thresholdAndLabel(const std::vector<float>& pixels, int w, int h, float threshold, bool bright,
											 bool clearance)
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
				if (!(bright ? pixels[i] > threshold : pixels[i] < threshold))
					continue;
				const int left = x > 0 ? labels[i - 1] : 0, up = y > 0 ? labels[i - w] : 0;
				int l;
				if (!left && !up)
				{
					l = int(parent.size());
					parent.push_back(l);
					count.push_back(0);
					sx.push_back(0);
					sy.push_back(0);
				}
				else
				{
					l = left ? left : up;
					if (left && up)
					{
						const int a = find(left), b = find(up);
						if (a != b)
							parent[std::max(a, b)] = std::min(a, b);
					}
				}
				labels[i] = l;
				count[l] += 1;
				sx[l] += x;
				sy[l] += y;
			}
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
		std::vector<Component> components;
		for (size_t l = 1; l < parent.size(); ++l)
		{
			if (find(int(l)) != int(l))
				continue;
			Component c;
			c.centre = Eigen::Vector2d(sx[l] / count[l], sy[l] / count[l]);
			c.area = count[l];
			if (clearance)
			{
				// Rings of growing Chebyshev radius around the centroid until the best distance found is
				// below the next ring's.
				const int cx = int(std::lround(c.centre.x())), cy = int(std::lround(c.centre.y()));
				double best = std::numeric_limits<double>::infinity();
				for (int r = 0; r < std::max(w, h) && best > r - 1; ++r)
					for (int y = cy - r; y <= cy + r; ++y)
						for (int x = cx - r; x <= cx + r; ++x)
						{
							if ((std::abs(x - cx) != r && std::abs(y - cy) != r) || x < 0 || y < 0 || x >= w || y >= h)
								continue;
							const int other = labels[size_t(y) * w + x];
							if (other && find(other) == int(l))
								continue;
							best = std::min(best, (Eigen::Vector2d(x, y) - c.centre).norm());
						}
				c.clearance = best;
			}
			components.push_back(c);
		}
		return components;
	}

	void BM_HoughDetectPoints(benchmark::State& state)
	{
		auto image = darkBeads().image();
		size_t found = 0;
		for (auto _ : state)
		{
			const auto detections = GridBasedDistortionCorrectionUtils::houghDetectPoints(*image, {2, 15}, 0.2f, 0.8f, 5);
			found = detections.size();
			benchmark::DoNotOptimize(detections.data());
		}
		state.counters["beads"] = double(found);
		state.counters["inside"] = double(darkBeads().insideCount());
	}

	void BM_ThresholdAndLabelReference(benchmark::State& state)
	{
		const BeadGrid::Phantom& p = darkBeads();
		const float threshold = float(p.spec().background - 0.5 * p.spec().darkening);
		size_t found = 0;
		for (auto _ : state)
		{
			const auto centres = thresholdAndLabel(p.pixels(), p.spec().width, p.spec().height, threshold, false, false);
			found = centres.size();
			benchmark::DoNotOptimize(centres.data());
		}
		state.counters["beads"] = double(found);
		state.counters["inside"] = double(p.insideCount());
	}

	void BM_OpeningDetectPoints(benchmark::State& state)
	{
		const BeadGrid::Phantom& p = brightBeads();
		size_t found = 0;
		for (auto _ : state)
		{
			state.PauseTiming();
			auto image = p.image(); // the detector changes its frame
			state.ResumeTiming();
			const auto detections = GridBasedDistortionCorrectionUtils::morphologicalOpeningDetectPoints(*image, 0.25, p.latticeToWorldMatrix());
			found = detections ? detections->size() : 0;
		}
		state.counters["beads"] = double(found);
		state.counters["inside"] = double(p.insideCount());
	}

	/// The opening pass alone (disc of radius 2 on the thresholded 1024² frame, in place, as the detector
	/// runs it), the step the detector is named for, beside the whole detector above.
	void BM_OpeningPass(benchmark::State& state)
	{
		namespace Expr = OpeningDetectorExpressions;
		const BeadGrid::Phantom& p = brightBeads();
		auto image = p.image();
		SharedImageSet set;
		set.add(std::shared_ptr<SharedImage>(image->clone()));
		Expr::Image candidates(set.get(0));
		for (auto _ : state)
		{
			state.PauseTiming();
			candidates.assign(Expr::beadCandidates(Expr::Image(image.get()), 0.25));
			set.get(0)->gl();
			state.ResumeTiming();
			if (!GridBasedDistortionCorrectionUtils::detail::openBeadCandidates(set))
				state.SkipWithError("the opening failed");
		}
	}

	/// The detector's per-component reductions alone, over the label image of the thresholded frame: on the
	/// CPU (label image without GPU copy) or the GPU.
	void BM_OpeningComponentReductions(benchmark::State& state)
	{
		namespace Expr = OpeningDetectorExpressions;
		const bool gpu = state.range(0) != 0;
		const BeadGrid::Phantom& p = brightBeads();
		auto image = p.image();
		SharedImageSet set;
		set.add(std::shared_ptr<SharedImage>(image->clone()));
		Expr::Image(set.get(0)).assign(Expr::beadCandidates(Expr::Image(set.get(0)), 0.25));
		ConnectedComponentsAlgorithm labelling(&set);
		labelling.compute();
		auto labelSet = labelling.takeOutput().extractFirstImage();
		SharedImage& labelImage = *labelSet->get(0);
		if (gpu && !labelImage.syncGl())
		{
			state.SkipWithError("no GL context");
			return;
		}
		const Expr::LabelImage labels(&labelImage);
		const Expr::Coords coords = Expr::homogeneousCoords(labelImage);
		const int components = int(Expr::imageMaximum(Expr::Image(&labelImage))[0]);
		for (auto _ : state)
		{
			double sum = 0.0;
			for (int j = 1; j <= components; ++j)
			{
				const Eigen::VectorXd m = Expr::componentMoments(labels, coords, j);
				const Eigen::Vector2d c(m[0] / m[2], m[1] / m[2]);
				sum += Expr::componentArea(labels, j) + Expr::componentClearance(labels, coords, j, c);
			}
			benchmark::DoNotOptimize(sum);
		}
		state.counters["components"] = double(components);
	}

	void BM_OpeningReference(benchmark::State& state)
	{
		const BeadGrid::Phantom& p = brightBeads();
		size_t found = 0;
		for (auto _ : state)
		{
			const auto components = thresholdAndLabel(p.pixels(), p.spec().width, p.spec().height, 0.5f, true, true);
			found = components.size();
			benchmark::DoNotOptimize(components.data());
		}
		state.counters["components"] = double(found);
	}
}

BENCHMARK(BM_HoughDetectPoints)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ThresholdAndLabelReference)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_OpeningDetectPoints)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_OpeningPass)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_OpeningComponentReductions)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(1);
BENCHMARK(BM_OpeningReference)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

BENCHMARK_MAIN();
