// Speed of a whole FDK reconstruction, cosine weighting, ramp filter and backprojection, on the GPU path (the
// FDK solver with the GL cone-beam projector, its default settings) beside a plain OpenMP FDK written here
// with the same cosine weight, the same ramp-filter taps and a voxel-driven backprojection with bilinear
// interpolation. Speed is counted in voxel updates per second: one voxel receiving one projection. Time is
// wall-clock; the CPU column is the whole process's CPU time, the renderer's and OpenMP's worker threads
// included, which tells the work apart from the waiting on a busy machine.
//
// Scan: 360 projections of 256^2 pixels of 1 mm over a full circle, source 1000 mm from the rotation axis
// and 1500 mm from the detector; the volume (n^3 voxels, argument n) spans the detector's width at the axis
// and holds a centred ball whose exact line integrals are the projections. Both paths also run alone on
// the filter and on one backprojection, so that a gap between them can be traced to its step. The program
// first checks both reconstructions of a small ball against its attenuation (they must agree within a
// few percent, or the comparison would not be fair), and after the runs prints the GL/OpenMP ratios.
//
// Sizes 64, 128 and 256 (pick with --benchmark_filter): a quick run is --benchmark_filter='/64/'.
// --cold=n instead runs one cold GL FDK of n^3 and nothing else, for the whole process's CPU time and peak
// memory under /usr/bin/time -v; --cold-turned=n the same on the frames turned a quarter turn left by the
// pre-processing (the raw frames freed before the solve), which FDK reconstructs from a copy turned back.

#include "bench/BenchEnvironment.h"
#include "ct/imagemath/CosProjectionAngle.h"
#include "ct/imagemath/ParkerWeights.h"
#include "ct/imagemath/WangWeights.h"
#include "ct/processing/preprocessing/ProjectionPreProcessingAlgorithm.h"
#include "ct/reconstruction/fdk/FDK.h"
#include "ct/reconstruction/fdk/FDKExpressions.h"
#include "ct/reconstruction/fdk/GlFourierFilter1D.h"
#include "ct/reconstruction/operators/ConvolutionFilter.h"
#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "ct/reconstruction/problems/LeastSquaresProblem.h"
#include "host/gl/GlInfo.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/GlImage.h"
#include "host/core/Properties.h"
#include "host/lib/MemImage.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/SharedImageSet.h"
#include "tests/ct/CircularScanFixture.h"

#include <Eigen/Dense>
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	constexpr double kMu = 0.02; ///< attenuation of the ball (1/mm)

	ScanFixture::CircularScan makeScan(int detector, int frames)
	{
		ScanFixture::CircularScan s;
		s.sod = 1000.0;
		s.sdd = 1500.0;
		s.width = s.height = detector;
		s.pixel = 1.0;
		s.frames = frames;
		return s;
	}

	const ScanFixture::CircularScan& benchScan()
	{
		static const ScanFixture::CircularScan s = makeScan(256, 360);
		return s;
	}

	/// The detector sample spacing at the rotation axis.
	double isocentrePixel(const ScanFixture::CircularScan& s) { return s.pixel * s.sod / s.sdd; }

	/// n voxels span the detector's width at the rotation axis.
	double voxelSize(const ScanFixture::CircularScan& s, int n) { return isocentrePixel(s) * s.width / n; }

	/// A centred ball of 0.3 times the width covered at the axis: well inside the field, away from the
	/// cone's edges where FDK is approximate.
	ScanFixture::Ellipsoid ball(const ScanFixture::CircularScan& s)
	{
		ScanFixture::Ellipsoid e;
		e.axes = Eigen::Vector3d::Constant(0.3 * isocentrePixel(s) * s.width);
		return e;
	}

	/// The ball's exact line integrals, frame after frame, each frame row after row.
	std::vector<float> ballProjections(const ScanFixture::CircularScan& s)
	{
		const ScanFixture::Ellipsoid e = ball(s);
		std::vector<float> p(size_t(s.frames) * s.width * s.height);
#pragma omp parallel for schedule(dynamic)
		for (int i = 0; i < s.frames; ++i)
			for (int v = 0; v < s.height; ++v)
				for (int u = 0; u < s.width; ++u)
					p[(size_t(i) * s.height + v) * s.width + u] = float(kMu * e.chord(s.source(i), s.pixelPoint(i, u, v)));
		return p;
	}

	const std::vector<float>& benchProjections()
	{
		static const std::vector<float> p = ballProjections(benchScan());
		return p;
	}

	/// The projection set the GPU path reads, holding the given values.
	std::unique_ptr<SharedImageSet> projectionSet(const ScanFixture::CircularScan& s, const std::vector<float>& values)
	{
		const size_t frame = size_t(s.width) * s.height;
		return s.makeProjections(PixelType::Float, false, [&](int i, size_t k) { return double(values[size_t(i) * frame + k]); });
	}

	std::unique_ptr<SharedImageSet> volumeSet(const ScanFixture::CircularScan& s, int n)
	{
		auto volume = ScanFixture::makeImages(1, n, n, n);
		volume->get(0)->setSpacing(Eigen::Vector3d::Constant(voxelSize(s, n)), true);
		return volume;
	}

	/// The plain CPU FDK: every row weighted by τ times the ray cosine and convolved with the solver's
	/// Shepp-Logan taps (samples beyond the row count 0), then every voxel centre projected into every frame,
	/// the filtered projection read bilinearly, weighted by (source-axis distance / depth)^2 and summed with
	/// the factor π / N. Rows and voxel rows are shared among the OpenMP threads.
	class OpenMpFdk
	{
	public:
		OpenMpFdk(const ScanFixture::CircularScan& scan, int n)
			: m_scan(scan)
			, m_n(n)
			, m_taps(GlFourierFilter1D::kernelTaps(GlFourierFilter1D::SheppLogan, scan.width, isocentrePixel(scan), 0.54, false))
			, m_filtered(size_t(scan.frames) * scan.width * scan.height)
			, m_volume(size_t(n) * n * n)
		{
			for (int i = 0; i < scan.frames; ++i)
				m_matrices.push_back(scan.projectionMatrix(i).cast<float>());
		}

		void weightAndFilter(const std::vector<float>& projections)
		{
			const int w = m_scan.width, h = m_scan.height, taps = int(m_taps.size()), d = (taps - 1) / 2;
			const float tau = float(isocentrePixel(m_scan));
			const double pu = m_scan.principalU(), pv = m_scan.principalV(), f = m_scan.sdd / m_scan.pixel;
#pragma omp parallel
			{
				std::vector<float> padded(static_cast<size_t>(w + 2 * d), 0.f);
#pragma omp for schedule(static)
				for (int row = 0; row < m_scan.frames * h; ++row)
				{
					const int v = row % h;
					const float* in = projections.data() + size_t(row) * w;
					float* out = m_filtered.data() + size_t(row) * w;
					for (int u = 0; u < w; ++u)
					{
						const double a = u - pu, b = v - pv;
						padded[size_t(d + u)] = tau * float(f / std::sqrt(f * f + a * a + b * b)) * in[u];
					}
					// out(u) = Σ_k taps[k] · in(u − k + d), k outermost so that the inner loop runs over u.
					std::fill(out, out + w, 0.f);
					for (int k = 0; k < taps; ++k)
					{
						const float t = m_taps[size_t(k)];
						const float* src = padded.data() + 2 * d - k;
						for (int u = 0; u < w; ++u)
							out[u] += t * src[u];
					}
				}
			}
		}

		/// Voxel-driven backprojection, the way a good CPU FDK does it: every voxel row (fixed y and z) is
		/// summed over all frames in a row buffer. Per frame, the row's projective coordinates (u w, v w, w)
		/// are affine in the voxel index x (the frame's 3 x 4 matrix times the row's first voxel, plus x times
		/// the matrix's first column), so they are stepped along the row instead of projecting every voxel;
		/// the voxels whose point falls on the detector form one interval of x (u and v are monotonic along the
		/// row where the depth w is positive), found once per row and frame, so the inner loop has no branch
		/// and the compiler vectorises it.
		void backproject()
		{
			const int n = m_n, frames = m_scan.frames;
			const float spacing = float(voxelSize(m_scan, n)), sod2 = float(m_scan.sod * m_scan.sod);
			const float scale = float(std::numbers::pi / frames) * sod2, half = 0.5f * float(n - 1);
#pragma omp parallel
			{
				std::vector<float> sum(static_cast<size_t>(n));
#pragma omp for schedule(static)
				for (int row = 0; row < n * n; ++row)
				{
					const int y = row % n, z = row / n;
					std::fill(sum.begin(), sum.end(), 0.f);
					const Eigen::Vector4f start(-half * spacing, (y - half) * spacing, (z - half) * spacing, 1.f);
					for (int i = 0; i < frames; ++i)
					{
						const Eigen::Matrix<float, 3, 4>& p = m_matrices[size_t(i)];
						const Eigen::Vector3f q0 = p * start, dq = p.col(0) * spacing;
						addRow(i, q0, dq, sum.data());
					}
					float* out = m_volume.data() + size_t(row) * n;
					for (int x = 0; x < n; ++x)
						out[x] = scale * sum[size_t(x)];
				}
			}
		}

		void reconstruct(const std::vector<float>& projections)
		{
			weightAndFilter(projections);
			backproject();
		}

		const std::vector<float>& volume() const { return m_volume; }

	private:
		/// The voxels x of [0, n) whose projective coordinates q0 + x dq lie on the detector with a positive
		/// depth: 0 <= u <= w - 1 and 0 <= v <= h - 1 are linear inequalities in x once multiplied by the
		/// depth, so the interval is their intersection (empty: first >= last).
		std::pair<int, int> detectorInterval(const Eigen::Vector3f& q0, const Eigen::Vector3f& dq) const
		{
			double first = 0.0, last = double(m_n - 1);
			// a + b x >= 0 for every x of the interval.
			const auto keep = [&first, &last](double a, double b) {
				if (b > 0.0)
					first = std::max(first, -a / b);
				else if (b < 0.0)
					last = std::min(last, -a / b);
				else if (a < 0.0)
					last = -1.0;
			};
			const double w = m_scan.width - 1, h = m_scan.height - 1;
			keep(q0.z() - 1e-6, dq.z());
			keep(q0.x(), dq.x());
			keep(w * q0.z() - q0.x(), w * dq.z() - dq.x());
			keep(q0.y(), dq.y());
			keep(h * q0.z() - q0.y(), h * dq.z() - dq.y());
			// Bounds far outside the row (a nearly constant coordinate) would overflow an int.
			if (first > last)
				return {0, 0};
			return {int(std::ceil(first)), int(std::floor(last)) + 1};
		}

		/// Adds frame i's bilinear samples, weighted by 1 / depth^2, to the row of sums.
		void addRow(int i, const Eigen::Vector3f& q0, const Eigen::Vector3f& dq, float* __restrict sum) const
		{
			const auto [first, last] = detectorInterval(q0, dq);
			const int w = m_scan.width, h = m_scan.height;
			const float* __restrict img = m_filtered.data() + size_t(i) * size_t(w) * size_t(h);
			const float u0 = q0.x(), v0 = q0.y(), d0 = q0.z(), du = dq.x(), dv = dq.y(), dd = dq.z();
			// The coordinates as start + x step rather than a running sum: the same values, with no
			// dependence between iterations, so that the loop vectorises without reassociating floats.
			for (int x = first; x < last; ++x)
			{
				const float fx = float(x);
				const float inv = 1.f / (d0 + fx * dd);
				const float u = (u0 + fx * du) * inv, v = (v0 + fx * dv) * inv;
				// u and v are within the detector up to rounding: the clamps keep the reads inside.
				const int iu = std::min(std::max(int(u), 0), w - 2), iv = std::min(std::max(int(v), 0), h - 2);
				const float a = u - float(iu), b = v - float(iv);
				// Indexed loads (not a moving pointer), which the vectoriser turns into gathers.
				const int k = iv * w + iu;
				const float p00 = img[k], p01 = img[k + 1], p10 = img[k + w], p11 = img[k + w + 1];
				const float top = p00 + a * (p01 - p00), bottom = p10 + a * (p11 - p10);
				sum[x] += inv * inv * (top + b * (bottom - top));
			}
		}

		const ScanFixture::CircularScan& m_scan;
		int m_n;
		std::vector<float> m_taps;
		std::vector<float> m_filtered;
		std::vector<float> m_volume;
		std::vector<Eigen::Matrix<float, 3, 4>> m_matrices;
	};

	/// The GPU path: the FDK solver, its settings left at their defaults.
	struct GlFdk
	{
		GlFdk(const ScanFixture::CircularScan& scan, const std::vector<float>& values, int n)
			: projections(projectionSet(scan, values))
			, volume(volumeSet(scan, n))
			, problem(*volume, std::make_unique<GlCBCTProjector>(*volume, *projections), *projections)
			, fdk(problem)
		{
		}
		std::unique_ptr<SharedImageSet> projections;
		std::unique_ptr<SharedImageSet> volume;
		LeastSquaresProblem problem;
		FDK fdk;
	};

	/// The mean of the central 4^3 voxels of an n^3 volume (n even), x fastest.
	template <typename Value>
	double centreMean(int n, Value value)
	{
		double sum = 0.0;
		for (int z = n / 2 - 2; z < n / 2 + 2; ++z)
			for (int y = n / 2 - 2; y < n / 2 + 2; ++y)
				for (int x = n / 2 - 2; x < n / 2 + 2; ++x)
					sum += value((size_t(z) * n + y) * n + x);
		return sum / 64.0;
	}

	/// Both reconstructions of a small ball: their centre values must be the ball's attenuation within 3%.
	bool checkAgainstBall()
	{
		const ScanFixture::CircularScan scan = makeScan(128, 180);
		const int n = 64;
		const std::vector<float> values = ballProjections(scan);
		OpenMpFdk cpu(scan, n);
		cpu.reconstruct(values);
		const double cpuCentre = centreMean(n, [&](size_t k) { return double(cpu.volume()[k]); });

		Bench::environment();
		GlFdk gl(scan, values, n);
		const bool solved = gl.fdk.solve(nullptr) == Status::Success;
		double glCentre = 0.0;
		if (solved)
		{
			gl.volume->get(0)->syncMem();
			const MemImage* mem = gl.volume->get(0)->mem();
			glCentre = centreMean(n, [&](size_t k) { return mem->valueDouble(k); });
		}
		const double cpuError = std::abs(cpuCentre / kMu - 1.0), glError = std::abs(glCentre / kMu - 1.0);
		std::printf("Ball check (64^3 from 180 x 128^2, mu %.4f /mm): OpenMP centre %.5f (%+.2f%%), GL centre %.5f (%+.2f%%)%s\n", kMu,
			cpuCentre, 100.0 * (cpuCentre / kMu - 1.0), glCentre, 100.0 * (glCentre / kMu - 1.0), solved ? "" : " [GL solve failed]");
		return solved && cpuError < 0.03 && glError < 0.03;
	}

	void setVoxelUpdates(benchmark::State& state, int n)
	{
		state.counters["voxel updates/s"] =
			benchmark::Counter(double(n) * n * n * benchScan().frames * double(state.iterations()), benchmark::Counter::kIsRate);
	}

	void setRows(benchmark::State& state)
	{
		state.counters["rows/s"] =
			benchmark::Counter(double(benchScan().frames) * benchScan().height * double(state.iterations()), benchmark::Counter::kIsRate);
	}

	void BM_FdkGl(benchmark::State& state)
	{
		Bench::environment();
		const int n = int(state.range(0));
		GlFdk gl(benchScan(), benchProjections(), n);
		state.counters["subset"] = gl.fdk.subsetSize.value();
		state.counters["batch"] = GlCBCTProjector::maxBatchSize();
		// The first solve compiles the programs and uploads the projections.
		if (gl.fdk.solve(nullptr) != Status::Success)
			state.SkipWithError("FDK failed");
		for (auto _ : state)
		{
			// The solver adds its subsets to the volume: every reconstruction starts from zero, as a fresh one
			// would, and ends with the volume in memory, where the CPU path leaves its own.
			FDKExpressions::fillZero(*gl.volume);
			if (gl.fdk.solve(nullptr) != Status::Success)
				state.SkipWithError("FDK failed");
			gl.volume->get(0)->syncMem();
		}
		setVoxelUpdates(state, n);
	}

	void BM_FdkOpenMP(benchmark::State& state)
	{
		const int n = int(state.range(0));
		OpenMpFdk cpu(benchScan(), n);
		for (auto _ : state)
		{
			cpu.reconstruct(benchProjections());
			benchmark::DoNotOptimize(cpu.volume().data());
		}
		state.counters["threads"] = omp_get_max_threads();
		setVoxelUpdates(state, n);
	}

	/// The solver's filter step alone over all frames: the weighting expression (τ × cos × p) read by the
	/// convolution with the ramp kernel.
	void BM_FilterGl(benchmark::State& state)
	{
		Bench::environment();
		auto projections = projectionSet(benchScan(), benchProjections());
		auto filtered = projectionSet(benchScan(), std::vector<float>(benchProjections().size(), 0.f));
		projections->uploadGl();
		filtered->uploadGl();
		const double tau = isocentrePixel(benchScan());
		GlFourierFilter1D ramp(*projections);
		const GlImage* kernel = ramp.buildKernel(tau, false);
		if (!kernel)
		{
			state.SkipWithError("no ramp kernel");
			return;
		}
		ConvolutionFilter convolution(*projections, kernel);
		const CosProjectionAngle cos(*projections);
		const ParkerWeights parker(*projections);
		const WangWeights wang(*projections);
		const std::shared_ptr<ImageMath::ExprBase> weighting =
			FDKExpressions::weighting(FDKAdditionalWeights::None, tau, FDKWeightLeaves{cos, parker, wang}, *projections);
		convolution.apply(*weighting, *projections, *filtered);
		for (auto _ : state)
		{
			if (convolution.apply(*weighting, *projections, *filtered) != Status::Success)
				state.SkipWithError("filtering failed");
			GL::finish();
		}
		setRows(state);
	}

	/// The same convolution reading the projections as they are: against BM_FilterGl, what evaluating the
	/// weighting inside the convolution costs (the filter reads its input expression once per tap).
	void BM_RampOnlyGl(benchmark::State& state)
	{
		Bench::environment();
		auto projections = projectionSet(benchScan(), benchProjections());
		auto filtered = projectionSet(benchScan(), std::vector<float>(benchProjections().size(), 0.f));
		projections->uploadGl();
		filtered->uploadGl();
		GlFourierFilter1D ramp(*projections);
		const GlImage* kernel = ramp.buildKernel(isocentrePixel(benchScan()), false);
		if (!kernel)
		{
			state.SkipWithError("no ramp kernel");
			return;
		}
		ConvolutionFilter convolution(*projections, kernel);
		convolution.apply(*projections, *filtered);
		for (auto _ : state)
		{
			if (convolution.apply(*projections, *filtered) != Status::Success)
				state.SkipWithError("filtering failed");
			GL::finish();
		}
		setRows(state);
	}

	void BM_FilterOpenMP(benchmark::State& state)
	{
		OpenMpFdk cpu(benchScan(), 2);
		for (auto _ : state)
			cpu.weightAndFilter(benchProjections());
		setRows(state);
	}

	/// One backprojection of all frames into the volume, as the solver's subsets do it together, with the
	/// projector's own weight or the one given.
	void backprojectionGl(benchmark::State& state, std::optional<CBCTProjector::BackprojectionWeight> weight)
	{
		Bench::environment();
		const int n = int(state.range(0));
		auto projections = projectionSet(benchScan(), benchProjections());
		auto volume = volumeSet(benchScan(), n);
		GlCBCTProjector projector(*volume, *projections);
		std::optional<CBCTProjector::WeighBackprojection> weighing;
		if (weight)
			weighing.emplace(&projector, *weight);
		projector.applyAdjoint(*projections, *volume);
		for (auto _ : state)
		{
			if (projector.applyAdjoint(*projections, *volume) != Status::Success)
				state.SkipWithError("backprojection failed");
		}
		state.counters["batch"] = GlCBCTProjector::maxBatchSize();
		setVoxelUpdates(state, n);
	}

	/// The adjoint's weight, as the iterative solvers backproject.
	void BM_BackprojectionGl(benchmark::State& state) { backprojectionGl(state, std::nullopt); }

	/// FDK's distance weight, the weight of the solver's data pass.
	void BM_BackprojectionGlDistance(benchmark::State& state) { backprojectionGl(state, CBCTProjector::BackprojectionWeight::Distance); }

	void BM_BackprojectionOpenMP(benchmark::State& state)
	{
		const int n = int(state.range(0));
		OpenMpFdk cpu(benchScan(), n);
		cpu.weightAndFilter(benchProjections());
		for (auto _ : state)
		{
			cpu.backproject();
			benchmark::DoNotOptimize(cpu.volume().data());
		}
		setVoxelUpdates(state, n);
	}

	/// The console report, keeping each run's time per iteration for the ratios printed at the end.
	class RatioReporter : public benchmark::ConsoleReporter
	{
	public:
		RatioReporter() : ConsoleReporter(OO_Tabular) {}

		void ReportRuns(const std::vector<Run>& runs) override
		{
			for (const Run& run : runs)
				if (!run.error_occurred && run.run_type == Run::RT_Iteration)
				{
					const double iterations = double(std::max<benchmark::IterationCount>(run.iterations, 1));
					m_seconds[run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args)] = {
						run.real_accumulated_time / iterations, run.cpu_accumulated_time / iterations};
				}
			ConsoleReporter::ReportRuns(runs);
		}

		void printRatios() const
		{
			const char* pairs[][2] = {{"BM_FdkGl", "BM_FdkOpenMP"}, {"BM_FilterGl", "BM_FilterOpenMP"}, {"BM_RampOnlyGl", "BM_FilterOpenMP"},
				{"BM_BackprojectionGl", "BM_BackprojectionOpenMP"}};
			for (const auto& pair : pairs)
				for (const auto& [name, seconds] : m_seconds)
				{
					const std::string stem = pair[0];
					if (name.rfind(stem, 0) != 0 || (name.size() > stem.size() && name[stem.size()] != '/'))
						continue;
					const std::string args = name.substr(stem.size());
					const auto other = m_seconds.find(std::string(pair[1]) + args);
					if (other == m_seconds.end())
						continue;
					std::printf("GL/OpenMP %s%s: wall GL %.3f s, OpenMP %.3f s, GL speed / OpenMP speed = %.3f; CPU time of all threads "
								"GL %.3f s, OpenMP %.3f s, ratio OpenMP / GL = %.3f\n",
						pair[0] + 3, args.c_str(), seconds.wall, other->second.wall, other->second.wall / seconds.wall, seconds.cpu,
						other->second.cpu, other->second.cpu / seconds.cpu);
				}
		}

	private:
		struct Seconds
		{
			double wall = 0.0;
			double cpu = 0.0;
		};
		std::map<std::string, Seconds> m_seconds;
	};
}

BENCHMARK(BM_FdkGl)->Arg(64)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_FdkOpenMP)->Arg(64)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_FilterGl)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_RampOnlyGl)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_FilterOpenMP)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_BackprojectionGl)->Arg(64)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_BackprojectionGlDistance)->Arg(64)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_BackprojectionOpenMP)->Arg(64)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

namespace
{
	double wallSeconds()
	{
		return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
	}

	/// One cold GL FDK of n^3 in a process of its own, as an application would run it: the projections made
	/// (their values vector freed once the set holds them), a fresh solver, one solve, the volume read back.
	/// The whole process's CPU time and peak memory are measured from outside (/usr/bin/time -v); the solve's
	/// own wall and CPU seconds are printed.
	/// The frames turned a quarter turn left by the pre-processing, nothing else changed; null when it failed.
	std::unique_ptr<SharedImageSet> turnedLeft(SharedImageSet& raw)
	{
		ProjectionPreProcessingAlgorithm algorithm(raw);
		Properties p;
		p.setParam("inPlace", false);
		p.setParam("performLogConversion", false);
		p.setParam("performGainCorrection", false);
		p.setParam("normalize", false);
		p.setParam("loadRotateLeft", true);
		algorithm.configure(&p);
		algorithm.compute();
		if (algorithm.status() != Algorithm::Success)
			return nullptr;
		std::unique_ptr<SharedImageSet> turned = algorithm.takeOutput().extractFirstImage();
		// As a turned scan read from a file: its frames on the CPU alone.
		if (turned)
			for (int i = 0; i < turned->size(); ++i)
				turned->get(i)->makeExclusive(Image::Memory);
		return turned;
	}

	int coldFdk(int n, bool turned)
	{
		Bench::environment();
		std::unique_ptr<SharedImageSet> projections;
		{
			const std::vector<float> values = ballProjections(benchScan());
			projections = projectionSet(benchScan(), values);
		}
		if (turned)
		{
			projections = turnedLeft(*projections);
			if (!projections)
			{
				std::fprintf(stderr, "The pre-processing could not turn the frames.\n");
				return 1;
			}
		}
		auto volume = volumeSet(benchScan(), n);
		const double cpu0 = Bench::processCpuSeconds(), wall0 = wallSeconds();
		Status status = Status::Failure;
		{
			LeastSquaresProblem problem(*volume, std::make_unique<GlCBCTProjector>(*volume, *projections), *projections);
			FDK fdk(problem);
			status = fdk.solve(nullptr);
			volume->get(0)->syncMem();
		}
		const double cpu = Bench::processCpuSeconds() - cpu0, wall = wallSeconds() - wall0;
		const MemImage* mem = volume->get(0)->mem();
		const double centre = centreMean(n, [&](size_t k) { return mem->valueDouble(k); });
		std::printf("Cold GL FDK %d^3 from %d x %d^2%s: %s, solve %.3f s wall, %.3f s CPU (all threads), centre %.5f (mu %.4f)\n", n,
			benchScan().frames, benchScan().width, turned ? " turned left" : "", status == Status::Success ? "solved" : "FAILED", wall, cpu, centre, kMu);
		return status == Status::Success ? 0 : 1;
	}
}

int main(int argc, char** argv)
{
	// --cold=n: one cold FDK of n^3 alone (no benchmarks, no ball check), for whole-process CPU and memory.
	for (int i = 1; i < argc; ++i)
		if (std::string(argv[i]).rfind("--cold=", 0) == 0)
			return coldFdk(std::atoi(argv[i] + 7), false);
		else if (std::string(argv[i]).rfind("--cold-turned=", 0) == 0)
			return coldFdk(std::atoi(argv[i] + 14), true);
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	if (!checkAgainstBall())
	{
		std::fprintf(stderr, "A reconstruction of the ball is off by more than 3%%: the comparison would not be fair.\n");
		return 1;
	}
	Bench::environment();
	const GL::VersionInfo gl = GL::versionInfo();
	const char* lpThreads = std::getenv("LP_NUM_THREADS");
	benchmark::AddCustomContext("GL renderer", gl.renderer);
	benchmark::AddCustomContext("LP_NUM_THREADS", lpThreads ? lpThreads : "(unset)");
	benchmark::AddCustomContext("OpenMP threads", std::to_string(omp_get_max_threads()));
	benchmark::AddCustomContext("backprojection batch (frames per draw)", std::to_string(GlCBCTProjector::maxBatchSize()));
	RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	reporter.printRatios();
	benchmark::Shutdown();
	return 0;
}
