// Speed of filtered backprojection: the ramp filtering of a projection set on the GPU (rows per second),
// beside a plain CPU row convolution with the same taps as the reference point, and a whole FDK
// reconstruction (projections per second) of 64^3 voxels from 180 projections of 128^2 pixels.

#include "bench/BenchEnvironment.h"
#include "ct/reconstruction/fdk/FDK.h"
#include "ct/reconstruction/fdk/GlFourierFilter1D.h"
#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "ct/reconstruction/problems/LeastSquaresProblem.h"
#include "host/lib/SharedImageSet.h"
#include "tests/ct/CircularScanFixture.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	constexpr int kDetector = 128;
	constexpr int kFrames = 180;

	ScanFixture::CircularScan scan()
	{
		ScanFixture::CircularScan s;
		s.sod = 500.0;
		s.sdd = 1000.0;
		s.width = s.height = kDetector;
		s.pixel = 1.0;
		s.frames = kFrames;
		return s;
	}

	double projectionValue(size_t k) { return 1.0 + 0.001 * double(k % 97); }

	std::unique_ptr<SharedImageSet> makeProjections()
	{
		return scan().makeProjections(PixelType::Float, false, [](int, size_t k) { return projectionValue(k); });
	}

	void BM_RampFilterGpu(benchmark::State& state)
	{
		Bench::environment();
		auto projections = makeProjections();
		projections->uploadGl();
		GlFourierFilter1D filter(*projections);
		filter.buildKernel(0.5, false);
		filter.compute();
		for (auto _ : state)
		{
			filter.compute();
			if (filter.status() != Algorithm::Success)
				state.SkipWithError("ramp filtering failed");
			benchmark::DoNotOptimize(filter.takeOutput());
		}
		state.counters["rows/s"] = benchmark::Counter(double(kFrames) * kDetector * double(state.iterations()), benchmark::Counter::kIsRate);
	}

	/// The same convolution on the CPU: every row with every tap, samples beyond the row counting 0, in
	/// single precision and vectorised (a strong reference rather than the plainest loop).
	void BM_RampFilterCpu(benchmark::State& state)
	{
		const std::vector<float> taps = GlFourierFilter1D::kernelTaps(GlFourierFilter1D::SheppLogan, kDetector, 0.5, 0.54, false);
		const int n = int(taps.size()), d = (n - 1) / 2;
		std::vector<float> in(size_t(kFrames) * kDetector * kDetector), out(in.size());
		for (size_t k = 0; k < in.size(); ++k)
			in[k] = float(projectionValue(k % (size_t(kDetector) * kDetector)));
		for (auto _ : state)
		{
#pragma omp parallel
			{
				// Each row zero-padded by d on both sides, then the taps outermost so that the inner loop is a
				// multiply-add over contiguous floats that the compiler vectorises.
				std::vector<float> padded(size_t(kDetector + 2 * d), 0.f);
#pragma omp for schedule(static)
				for (int row = 0; row < kFrames * kDetector; ++row)
				{
					std::copy(in.data() + size_t(row) * kDetector, in.data() + size_t(row + 1) * kDetector, padded.data() + d);
					float* o = out.data() + size_t(row) * kDetector;
					std::fill(o, o + kDetector, 0.f);
					for (int k = 0; k < n; ++k)
					{
						const float t = taps[size_t(k)];
						const float* src = padded.data() + 2 * d - k;
						for (int x = 0; x < kDetector; ++x)
							o[x] += t * src[x];
					}
				}
			}
			benchmark::DoNotOptimize(out.data());
		}
		state.counters["rows/s"] = benchmark::Counter(double(kFrames) * kDetector * double(state.iterations()), benchmark::Counter::kIsRate);
	}

	void BM_FDK(benchmark::State& state)
	{
		Bench::environment();
		auto projections = makeProjections();
		auto volume = ScanFixture::makeImages(1, 64, 64, 64);
		volume->get(0)->setSpacing(Eigen::Vector3d::Constant(1.0), true);
		LeastSquaresProblem problem(*volume, std::make_unique<GlCBCTProjector>(*volume, *projections), *projections);
		FDK fdk(problem);
		fdk.subsetSize = int(state.range(0));
		for (auto _ : state)
		{
			if (fdk.solve(nullptr) != Status::Success)
				state.SkipWithError("FDK failed");
		}
		state.counters["projections/s"] = benchmark::Counter(double(kFrames) * double(state.iterations()), benchmark::Counter::kIsRate);
	}
}

BENCHMARK(BM_RampFilterGpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RampFilterCpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FDK)->Arg(30)->Arg(180)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
