// Speed of the GPU cone-beam projector: forward projection (projections per second) and backprojection
// (voxel updates per second, one update = one voxel receiving one projection), with a plain OpenMP CPU
// backprojection of the same voxel-driven kind as the reference point.
//
// Sizes: volumes of 64^3 and 128^3 voxels (1 mm) and 360 projections of 256^2 pixels (1.5 mm) on a circular
// scan; larger volumes take minutes per iteration on a software renderer and are left to real GPUs
// (pass --benchmark_filter to choose).

#include "bench/BenchEnvironment.h"
#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "tests/ct/CircularScanFixture.h"

#include <Eigen/Dense>
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	constexpr int kDetector = 256;
	constexpr int kFrames = 360;

	ScanFixture::CircularScan scan()
	{
		ScanFixture::CircularScan s;
		s.sod = 400.0;
		s.sdd = 800.0;
		s.width = s.height = kDetector;
		s.pixel = 1.5;
		s.frames = kFrames;
		return s;
	}

	double projectionValue(size_t k) { return 1.0 + 0.001 * double(k % 97); }

	std::unique_ptr<SharedImageSet> makeProjections()
	{
		return scan().makeProjections(PixelType::Float, false, [](int, size_t k) { return projectionValue(k); });
	}

	std::unique_ptr<SharedImageSet> makeVolume(int n)
	{
		auto mem = MemImage::create(ImageDescriptor(PixelType::Float, n, n, n, 1));
		float* p = static_cast<TypedImage<float>*>(mem.get())->pointer();
		for (size_t k = 0; k < size_t(n) * n * n; ++k)
			p[k] = float(k % 13) * 0.1f;
		return std::make_unique<SharedImageSet>(std::move(mem));
	}

	void BM_ForwardProjection(benchmark::State& state)
	{
		Bench::environment();
		const int n = int(state.range(0));
		auto volume = makeVolume(n);
		auto projections = makeProjections();
		GlCBCTProjector projector(*volume, *projections);
		projector.apply(*volume, *projections); // compiles the programs and uploads
		for (auto _ : state)
		{
			if (projector.apply(*volume, *projections) != Status::Success)
				state.SkipWithError("forward projection failed");
		}
		state.counters["projections/s"] = benchmark::Counter(double(kFrames) * double(state.iterations()), benchmark::Counter::kIsRate);
	}

	void BM_Backprojection(benchmark::State& state)
	{
		Bench::environment();
		const int n = int(state.range(0));
		auto volume = makeVolume(n);
		auto projections = makeProjections();
		GlCBCTProjector projector(*volume, *projections);
		projector.applyAdjoint(*projections, *volume);
		for (auto _ : state)
		{
			if (projector.applyAdjoint(*projections, *volume) != Status::Success)
				state.SkipWithError("backprojection failed");
		}
		state.counters["voxel updates/s"] =
			benchmark::Counter(double(n) * n * n * kFrames * double(state.iterations()), benchmark::Counter::kIsRate);
	}

	/// The same voxel-driven backprojection on the CPU: every voxel centre projected with the frame's
	/// pinhole matrix, the projection sampled bilinearly, one OpenMP thread per slice.
	void BM_CpuBackprojection(benchmark::State& state)
	{
		const int n = int(state.range(0));
		std::vector<Eigen::Matrix<double, 3, 4>> p(kFrames);
		for (int i = 0; i < kFrames; ++i)
			p[size_t(i)] = scan().projectionMatrix(i);
		std::vector<float> projections(size_t(kFrames) * kDetector * kDetector);
		for (size_t k = 0; k < projections.size(); ++k)
			projections[k] = float(projectionValue(k % (size_t(kDetector) * kDetector)));
		std::vector<float> volume(size_t(n) * n * n);
		for (auto _ : state)
		{
#pragma omp parallel for schedule(static)
			for (int z = 0; z < n; ++z)
				for (int y = 0; y < n; ++y)
					for (int x = 0; x < n; ++x)
					{
						const Eigen::Vector4d v(x - (n - 1) / 2.0, y - (n - 1) / 2.0, z - (n - 1) / 2.0, 1.0);
						float sum = 0.f;
						for (int f = 0; f < kFrames; ++f)
						{
							const Eigen::Vector3d q = p[size_t(f)] * v;
							const double u = q.x() / q.z(), w = q.y() / q.z();
							const int u0 = int(std::floor(u)), w0 = int(std::floor(w));
							if (u0 < 0 || w0 < 0 || u0 + 1 >= kDetector || w0 + 1 >= kDetector)
								continue;
							const float a = float(u - u0), b = float(w - w0);
							const float* img = projections.data() + size_t(f) * kDetector * kDetector;
							const float* r0 = img + size_t(w0) * kDetector + size_t(u0);
							const float* r1 = r0 + kDetector;
							sum += (1 - b) * ((1 - a) * r0[0] + a * r0[1]) + b * ((1 - a) * r1[0] + a * r1[1]);
						}
						volume[(size_t(z) * n + size_t(y)) * n + size_t(x)] = sum;
					}
			benchmark::DoNotOptimize(volume.data());
		}
		state.counters["voxel updates/s"] =
			benchmark::Counter(double(n) * n * n * kFrames * double(state.iterations()), benchmark::Counter::kIsRate);
	}
}

BENCHMARK(BM_ForwardProjection)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Backprojection)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpuBackprojection)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
