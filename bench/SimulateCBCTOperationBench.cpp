// The CBCT simulation operation on a training sample: without reconstruction, a 256³ int16 volume resampled
// onto its grid and cropped to the scanned fan, beside a plain OpenMP trilinear resampling and cylinder
// crop of the same grid; with reconstruction, a 64³ volume reconstructed with FDK from 60 simulated frames
// of 512², beside the bare FDK solve of the same projections. GPU runs end with a finish.

#include "bench/BenchEnvironment.h"
#include "ct/ml/simulation/SimulateCBCTOperation.h"
#include "ct/reconstruction/frontend/ReconstructionAlgorithm.h"
#include "ct/simulation/ConeBeamSimulation.h"
#include "host/gl/GlInfo.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "host/ml/DataElement.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	template <typename T>
	std::shared_ptr<SharedImageSet> ballSet(int n, double inside)
	{
		auto image = TypedImage<T>::create(n, n, n, 1);
		const double c = 0.5 * (n - 1);
		for (int z = 0; z < n; ++z)
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x)
				{
					const double d = std::sqrt((x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c));
					image->at(x, y, z) = T(d < 0.35 * n ? inside : 0.0);
				}
		auto set = std::make_shared<SharedImageSet>(std::unique_ptr<MemImage>(std::move(image)));
		set->setModality(Data::CT);
		return set;
	}

	void BM_ResampleAndCropOperation(benchmark::State& state)
	{
		Bench::environment();
		auto volume = ballSet<short>(256, 1000.0);
		SimulateCBCTOperation op;
		op.p_reconSize = 256.0;
		op.p_numFrames = 60;
		op.p_cropFan = true;
		for (auto _ : state)
		{
			ML::DataItem item;
			item.set("ct", std::make_unique<ML::ImageElement>(volume));
			op.process(item);
			GL::finish();
			benchmark::DoNotOptimize(item.size());
		}
	}

	/// Trilinear resampling onto a grid of the same size and placement, then zero outside a cylinder about
	/// the z axis: the work of the operation's resampling branch written as one OpenMP loop.
	void BM_PlainResampleAndCrop(benchmark::State& state)
	{
		const int n = 256;
		auto volume = ballSet<short>(n, 1000.0);
		const short* in = static_cast<const short*>(volume->mem(0)->data());
		std::vector<short> out(size_t(n) * n * n);
		const double c = 0.5 * (n - 1);
		const double radius2 = (0.9 * 0.5 * n) * (0.9 * 0.5 * n);
		auto at = [&](int x, int y, int z) {
			x = std::clamp(x, 0, n - 1);
			y = std::clamp(y, 0, n - 1);
			z = std::clamp(z, 0, n - 1);
			return double(in[(size_t(z) * n + y) * n + x]);
		};
		for (auto _ : state)
		{
#pragma omp parallel for schedule(static)
			for (int z = 0; z < n; ++z)
				for (int y = 0; y < n; ++y)
					for (int x = 0; x < n; ++x)
					{
						// The same grid: sample positions at the voxel centres (fractions 0.25 keep the
						// interpolation honest).
						const double px = x + 0.25, py = y + 0.25, pz = z + 0.25;
						const int x0 = int(std::floor(px)), y0 = int(std::floor(py)), z0 = int(std::floor(pz));
						const double fx = px - x0, fy = py - y0, fz = pz - z0;
						double v = 0.0;
						for (int k = 0; k < 8; ++k)
						{
							const int dx = k & 1, dy = (k >> 1) & 1, dz = (k >> 2) & 1;
							v += (dx ? fx : 1 - fx) * (dy ? fy : 1 - fy) * (dz ? fz : 1 - fz) * at(x0 + dx, y0 + dy, z0 + dz);
						}
						const double r2 = (x - c) * (x - c) + (y - c) * (y - c);
						out[(size_t(z) * n + y) * n + x] = r2 <= radius2 ? short(std::lround(v)) : short(0);
					}
			benchmark::DoNotOptimize(out.data());
		}
	}

	void BM_ReconstructOperation(benchmark::State& state)
	{
		Bench::environment();
		auto volume = ballSet<float>(64, 1.0);
		SimulateCBCTOperation op;
		op.p_reconSize = 64.0;
		op.p_numFrames = 60;
		op.p_reconstruct = true;
		op.p_cropFan = true;
		for (auto _ : state)
		{
			ML::DataItem item;
			item.set("ct", std::make_unique<ML::ImageElement>(volume));
			op.process(item);
			GL::finish();
			benchmark::DoNotOptimize(item.size());
		}
	}

	void BM_BareFdk(benchmark::State& state)
	{
		Bench::environment();
		auto volume = ballSet<float>(64, 1.0);
		ConeBeamSimulation simulation(*volume->get(0), nullptr);
		simulation.p_projType = ConeBeamSimulation::Projection::LogConverted;
		simulation.p_geometryPreset = ConeBeamSimulation::GeometryPreset::FullScan;
		simulation.p_width = 512;
		simulation.p_height = 512;
		simulation.p_frames = 60;
		simulation.compute();
		std::unique_ptr<SharedImageSet> projections = simulation.takeOutput().extractFirstImage(Data::AnyKind, Data::AnyModality);
		ImageDescriptor grid(PixelType::Float, 64, 64, 64, 1);
		auto init = std::make_unique<SharedImageSet>(MemImage::create(grid));
		for (auto _ : state)
		{
			ReconstructionAlgorithm reconstruction(*projections, init.get());
			reconstruction.p_problem = std::string("LeastSquaresProblem");
			reconstruction.p_solver = std::string("FDK");
			reconstruction.compute();
			GL::finish();
			benchmark::DoNotOptimize(reconstruction.status());
		}
	}
}

BENCHMARK(BM_ResampleAndCropOperation)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlainResampleAndCrop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ReconstructOperation)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BareFdk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_MAIN();
