// Speed of the distance volume of a closed sphere mesh of 1,984 triangles (radius 20 mm) on a grid of 128^3
// voxels (0.4 mm): the CPU form with its triangle hierarchy (OpenMP over the slices), a plain loop over
// every triangle for every voxel (OpenMP over the slices, the reference), and the GPU form (compute shader
// walking the same hierarchy, atomic minima in an R32UI scratch). Thread counts: OMP_NUM_THREADS for the CPU
// code, LP_NUM_THREADS for a software renderer. Example:
//   LP_NUM_THREADS=8 OMP_NUM_THREADS=8 bench_MeshDistanceVolumeBench

#include "bench/BenchEnvironment.h"
#include "host/gl/GlInfo.h"
#include "host/lib/DistanceVolumeAlgorithm.h"
#include "host/lib/GlImage.h"
#include "host/lib/Mesh.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TriangleBvh.h"
#include "host/lib/TypedImage.h"
#include "tests/host/lib/MeshTestUtils.h"

#include <benchmark/benchmark.h>

#include <memory>

using namespace Ostrelan;

namespace
{
	constexpr unsigned kR32UI = 0x8236;

	struct Scene
	{
		Mesh sphere = MeshTest::uvSphere(20.f, 32, 32);
		ImageDescriptorWorld grid;
		std::unique_ptr<SharedImageSet> reference;

		explicit Scene(int n)
		{
			ImageDescriptor d(PixelType::Float, n, n, n, 1);
			d.spacing = Eigen::Vector3d::Constant(51.2 / n);
			grid = ImageDescriptorWorld(d);
			auto image = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<float>::create(d)));
			reference = std::make_unique<SharedImageSet>();
			reference->add(image);
		}
	};

	void BM_DistanceHierarchyCpu(benchmark::State& state)
	{
		Scene scene(int(state.range(0)));
		for (auto _ : state)
		{
			DistanceVolumeAlgorithm a(&scene.sphere, scene.reference.get());
			a.p_useGPU = false;
			a.compute();
			benchmark::DoNotOptimize(a.takeOutput());
		}
		state.counters["voxels/s"] = benchmark::Counter(double(state.iterations()) * double(state.range(0) * state.range(0) * state.range(0)),
			benchmark::Counter::kIsRate);
	}

	/// The reference: every triangle for every voxel.
	void BM_DistanceBruteForceCpu(benchmark::State& state)
	{
		Scene scene(int(state.range(0)));
		const TriangleBvh all(DistanceVolumeAlgorithm::worldTriangles(scene.sphere));
		const int n = int(state.range(0));
		const Eigen::Matrix4d toWorld = scene.grid.pixelToWorldMatrix();
		std::vector<float> out(size_t(n) * n * n);
		for (auto _ : state)
		{
#pragma omp parallel for schedule(static)
			for (int z = 0; z < n; ++z)
				for (int y = 0; y < n; ++y)
					for (int x = 0; x < n; ++x)
						out[(size_t(z) * n + y) * n + x] =
							float(all.bruteForceDistance((toWorld * Eigen::Vector4d(x, y, z, 1.0)).hnormalized()));
			benchmark::DoNotOptimize(out.data());
		}
		state.counters["voxels/s"] = benchmark::Counter(double(state.iterations()) * double(n) * n * n, benchmark::Counter::kIsRate);
	}

	void BM_DistanceGpu(benchmark::State& state)
	{
		Bench::environment();
		Scene scene(int(state.range(0)));
		const int n = int(state.range(0));
		SharedImage scratch(std::make_unique<GlImage>(PixelType::UInt, n, n, n, 1, kR32UI, nullptr));
		SharedImage target(std::make_unique<GlImage>(scene.grid.descriptor()));
		for (auto _ : state)
		{
			if (DistanceVolumeAlgorithm::computeDistanceVolumeGPU(&scene.sphere, &scratch, &target, false, true, std::nullopt) != 0)
				state.SkipWithError("GPU distance failed");
			GL::finish();
		}
		state.counters["voxels/s"] = benchmark::Counter(double(state.iterations()) * double(n) * n * n, benchmark::Counter::kIsRate);
	}
}

BENCHMARK(BM_DistanceHierarchyCpu)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DistanceBruteForceCpu)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DistanceGpu)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
