// Speed of the bead steps of the grid correction on a 1024² frame of the bead-grid phantom (dark beads of
// radius 5 px at spacing 0.25 mm, period 84 px at 10°, a radial distortion of 6 px at the corners, 2 % noise;
// 145 beads wholly inside).
//
// Detection cleaning: cleanDetectionsFrame as the grid correction calls it (factor 1.2, the median radius),
// every detection started 1.5 px off its bead, beside a plain reference: per bead a frame-resolution sphere
// template correlated (zero-mean normalised) at every whole-pixel shift within ±2 px, and a parabola through
// the peak and its neighbours in x and in y.
// Closing bead image: computeBeadImageMorphologicalClosing of one frame (a disc of the given radius), beside
// a plain grey-value closing loop (maximum, then minimum, over the disc's offsets at every pixel) followed by
// the subtraction. Milliseconds per frame. Example:
//   OMP_NUM_THREADS=2 bench_GridBeadRefinementBench

#include "bench/BenchEnvironment.h"
#include "ct/grid/GridBasedDistortionCorrection.h"
#include "host/core/Log.h"
#include "host/lib/SharedImageSet.h"
#include "tests/ct/grid/BeadGridPhantom.h"
#include "tests/ct/grid/GridCorrectionTestAccess.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	using G = GridBasedDistortionCorrection;
	constexpr double kPixel = 0.25, kRadiusPx = 5.0;

	const BeadGrid::Phantom& phantom()
	{
		Bench::environment();
		static const BeadGrid::Phantom p = [] {
			BeadGrid::Spec spec;
			spec.width = spec.height = 1024;
			spec.spacing = {kPixel, kPixel};
			spec.lattice = {{511.5 + 13.3, 511.5 - 7.1}, 84.0, 10.0};
			spec.distortion = BeadGrid::Distortion::radial({511.5, 511.5}, 6.0 / std::pow(511.5 * std::sqrt(2.0), 3));
			spec.radius = kRadiusPx;
			spec.noiseSigma = 0.02;
			return BeadGrid::Phantom(spec);
		}();
		return p;
	}

	/// The inside beads and starting points 1.5 px off them (pixels).
	struct Start
	{
		std::vector<Eigen::Vector2d> truth, start;
	};
	const Start& starts()
	{
		static const Start s = [] {
			Start out;
			for (const auto& b : phantom().beads())
				if (b.inside)
				{
					const double a = 0.7 * double(out.truth.size());
					out.truth.push_back(b.distortedPixel);
					out.start.push_back(b.distortedPixel + 1.5 * Eigen::Vector2d(std::cos(a), std::sin(a)));
				}
			return out;
		}();
		return s;
	}

	void BM_CleanDetectionsFrame(benchmark::State& state)
	{
		auto frame = phantom().image();
		std::vector<G::BeadDetection> list;
		for (const auto& p : starts().start)
		{
			G::BeadDetection d;
			d.center = phantom().pixelToWorld(p);
			d.radius = kRadiusPx * kPixel;
			list.push_back(d);
		}
		double worst = 0.0;
		for (auto _ : state)
		{
			auto work = list;
			G::cleanDetectionsFrame(*frame, work, 1.2, kRadiusPx * kPixel);
			benchmark::DoNotOptimize(work.data());
			worst = 0.0;
			for (size_t k = 0; k < work.size(); ++k)
				worst = std::max(worst, (work[k].center - phantom().pixelToWorld(starts().truth[k])).norm() / kPixel);
		}
		state.counters["beads"] = double(list.size());
		state.counters["worst_px"] = worst;
	}
	BENCHMARK(BM_CleanDetectionsFrame)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

	void BM_CleanReference(benchmark::State& state)
	{
		const BeadGrid::Phantom& p = phantom();
		const int half = int(std::ceil(1.2 * kRadiusPx));
		const int n = 2 * half + 1;
		std::vector<double> templ(size_t(n) * n);
		double tMean = 0.0;
		for (int y = 0; y < n; ++y)
			for (int x = 0; x < n; ++x)
			{
				const double d2 = double((x - half) * (x - half) + (y - half) * (y - half));
				templ[size_t(y) * n + x] = -std::sqrt(std::max(kRadiusPx * kRadiusPx - d2, 0.0));
				tMean += templ[size_t(y) * n + x];
			}
		tMean /= double(n * n);
		double tNorm = 0.0;
		for (double& t : templ)
		{
			t -= tMean;
			tNorm += t * t;
		}
		const int w = p.spec().width, h = p.spec().height;
		const auto at = [&](int x, int y) { return p.at(std::clamp(x, 0, w - 1), std::clamp(y, 0, h - 1)); };
		const auto ncc = [&](int cx, int cy) {
			double mean = 0.0;
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x)
					mean += at(cx - half + x, cy - half + y);
			mean /= double(n * n);
			double num = 0.0, den = 0.0;
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x)
				{
					const double v = at(cx - half + x, cy - half + y) - mean;
					num += v * templ[size_t(y) * n + x];
					den += v * v;
				}
			return num / std::sqrt(den * tNorm);
		};
		double worst = 0.0;
		for (auto _ : state)
		{
			worst = 0.0;
			for (size_t k = 0; k < starts().start.size(); ++k)
			{
				const int sx = int(std::lround(starts().start[k].x())), sy = int(std::lround(starts().start[k].y()));
				double c[5][5];
				int bx = 0, by = 0;
				for (int dy = -2; dy <= 2; ++dy)
					for (int dx = -2; dx <= 2; ++dx)
					{
						c[dy + 2][dx + 2] = ncc(sx + dx, sy + dy);
						if (c[dy + 2][dx + 2] > c[by + 2][bx + 2])
							bx = dx, by = dy;
					}
				const auto parabola = [](double l, double m, double r) {
					const double d = l - 2 * m + r;
					return d < 0.0 ? 0.5 * (l - r) / d : 0.0;
				};
				double ox = 0.0, oy = 0.0;
				if (std::abs(bx) < 2)
					ox = parabola(c[by + 2][bx + 1], c[by + 2][bx + 2], c[by + 2][bx + 3]);
				if (std::abs(by) < 2)
					oy = parabola(c[by + 1][bx + 2], c[by + 2][bx + 2], c[by + 3][bx + 2]);
				const Eigen::Vector2d found(sx + bx + ox, sy + by + oy);
				worst = std::max(worst, (found - starts().truth[k]).norm());
				benchmark::DoNotOptimize(found.data());
			}
		}
		state.counters["beads"] = double(starts().start.size());
		state.counters["worst_px"] = worst;
	}
	BENCHMARK(BM_CleanReference)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

	void BM_ClosingBeadImage(benchmark::State& state)
	{
		SharedImageSet empty;
		empty.setModality(Data::XRay);
		G algorithm(empty);
		GridBasedDistortionCorrectionTestAccess::resampledProjections(algorithm) =
			std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(phantom().image()));
		for (auto _ : state)
		{
			const auto status = GridBasedDistortionCorrectionTestAccess::computeBeadImageMorphologicalClosing(algorithm, int(state.range(0)));
			benchmark::DoNotOptimize(status);
		}
	}
	BENCHMARK(BM_ClosingBeadImage)->Arg(6)->Arg(15)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

	void BM_ClosingReference(benchmark::State& state)
	{
		const BeadGrid::Phantom& p = phantom();
		const int w = p.spec().width, h = p.spec().height, r = int(state.range(0));
		std::vector<Eigen::Vector2i> offsets;
		for (int y = -r; y <= r; ++y)
			for (int x = -r; x <= r; ++x)
				if (x * x + y * y <= r * r)
					offsets.emplace_back(x, y);
		std::vector<float> dilated(size_t(w) * h), result(size_t(w) * h);
		const auto pass = [&](const std::vector<float>& in, std::vector<float>& out, bool maximum) {
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
				{
					float v = maximum ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
					for (const auto& o : offsets)
					{
						const int xx = x + o.x(), yy = y + o.y();
						if (xx < 0 || yy < 0 || xx >= w || yy >= h)
							continue;
						const float s = in[size_t(yy) * w + xx];
						v = maximum ? std::max(v, s) : std::min(v, s);
					}
					out[size_t(y) * w + x] = v;
				}
		};
		for (auto _ : state)
		{
			pass(p.pixels(), dilated, true);
			pass(dilated, result, false);
			for (size_t k = 0; k < result.size(); ++k)
				result[k] -= p.pixels()[k];
			benchmark::DoNotOptimize(result.data());
		}
	}
	BENCHMARK(BM_ClosingReference)->Arg(6)->Arg(15)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
}

BENCHMARK_MAIN();
