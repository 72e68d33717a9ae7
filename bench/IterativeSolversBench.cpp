// Time of one iteration of SART, MLEM (subsets of 10) and CG on the GPU projector, beside the floor that
// every one of them pays: one forward projection and one backprojection of all frames with the plain
// projector calls (no update expressions).
//
// An iteration's time is measured without the solve's set-up (column sums, sensitivity, the normal
// equations' right-hand side): each benchmark iteration solves with one and with three iterations and
// reports half the difference (manual time), and the same for the whole process's CPU seconds
// ("process_cpu_s", every thread of the renderer included) and its minor page faults ("page_faults").
//
// Sizes (volume edge, frames, detector edge): 128³ voxels from 180 or 360 projections of 256² pixels, run
// on demand (--benchmark_filter=/128/); the small size 16/12/32 only shows that everything builds and runs.

#include "bench/BenchEnvironment.h"
#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "ct/reconstruction/problems/LeastSquaresProblem.h"
#include "ct/reconstruction/solvers/CG.h"
#include "ct/reconstruction/solvers/MLEM.h"
#include "ct/reconstruction/solvers/SART.h"
#include "host/core/Log.h"
#include "tests/ct/CircularScanFixture.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	/// A ball in a cube of edge n (1 mm voxels), projected on a circular scan that sees the whole cube.
	struct Scene
	{
		ScanFixture::CircularScan scan;
		std::unique_ptr<SharedImageSet> x, b;
		std::unique_ptr<LeastSquaresProblem> problem;

		Scene(int n, int frames, int detector)
		{
			scan.sod = 4.0 * n;
			scan.sdd = 8.0 * n;
			scan.frames = frames;
			scan.width = scan.height = detector;
			scan.pixel = 2.0 * 1.5 * n / detector; // 1.5 n mm at the axis
			ScanFixture::Ellipsoid ball;
			ball.axes = Eigen::Vector3d::Constant(0.3 * n);
			x = ScanFixture::makePhantom(n, 1.0, ScanFixture::Ellipsoid(), 0.0);
			b = scan.makeProjections(PixelType::Float, false, [&](int i, size_t k) {
				return 0.02 * ball.chord(scan.source(i), scan.pixelPoint(i, double(k % size_t(detector)), double(k / size_t(detector))));
			});
			problem = std::make_unique<LeastSquaresProblem>(*x, std::make_unique<GlCBCTProjector>(*x, *b), *b);
		}
	};

	double secondsOf(IterativeSolver& solver, int iterations)
	{
		solver.maxIterations = iterations;
		const auto start = std::chrono::steady_clock::now();
		if (solver.solve(nullptr) != Status::Success)
			return -1.0;
		return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	}

	template <typename S>
	void BM_OneIteration(benchmark::State& state)
	{
		Bench::environment();
		Scene scene(int(state.range(0)), int(state.range(1)), int(state.range(2)));
		S solver(*scene.problem);
		if constexpr (std::is_base_of_v<IterativeOSSolver, S>)
			solver.subsetSize = 10;
		secondsOf(solver, 1); // compiles the programs
		double cpu = 0.0, faults = 0.0;
		for (auto _ : state)
		{
			const double cpu0 = Bench::processCpuSeconds(), faults0 = Bench::minorPageFaults();
			const double one = secondsOf(solver, 1);
			const double cpu1 = Bench::processCpuSeconds(), faults1 = Bench::minorPageFaults();
			const double three = secondsOf(solver, 3);
			const double cpu3 = Bench::processCpuSeconds(), faults3 = Bench::minorPageFaults();
			if (one < 0.0 || three < 0.0)
			{
				state.SkipWithError("the solve failed");
				break;
			}
			state.SetIterationTime(std::max(0.0, (three - one) / 2.0));
			cpu += std::max(0.0, ((cpu3 - cpu1) - (cpu1 - cpu0)) / 2.0);
			faults += std::max(0.0, ((faults3 - faults1) - (faults1 - faults0)) / 2.0);
		}
		// The whole process's CPU seconds and minor page faults per iteration, measured the same way as the time.
		state.counters["process_cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
		state.counters["page_faults"] = benchmark::Counter(faults, benchmark::Counter::kAvgIterations);
	}

	/// The reference: one plain forward projection and one backprojection of every frame.
	void BM_ProjectorPair(benchmark::State& state)
	{
		Bench::environment();
		Scene scene(int(state.range(0)), int(state.range(1)), int(state.range(2)));
		GlCBCTProjector projector(*scene.x, *scene.b);
		auto projections = scene.scan.makeProjections();
		projector.apply(*scene.x, *projections); // compiles the programs
		projector.applyAdjoint(*projections, *scene.x);
		for (auto _ : state)
		{
			if (projector.apply(*scene.x, *projections) != Status::Success ||
				projector.applyAdjoint(*projections, *scene.x) != Status::Success)
				state.SkipWithError("the projector failed");
		}
	}

	void sizes(benchmark::internal::Benchmark* b)
	{
		b->Args({16, 12, 32})->Args({128, 180, 256})->Args({128, 360, 256})->Unit(benchmark::kMillisecond);
	}
}

BENCHMARK(BM_ProjectorPair)->Apply(sizes)->UseRealTime();
BENCHMARK(BM_OneIteration<SART>)->Apply(sizes)->UseManualTime();
BENCHMARK(BM_OneIteration<MLEM>)->Apply(sizes)->UseManualTime();
BENCHMARK(BM_OneIteration<CG>)->Apply(sizes)->UseManualTime();

BENCHMARK_MAIN();
