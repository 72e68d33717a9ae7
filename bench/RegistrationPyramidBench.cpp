// Image pyramids of X-ray shots and volume compounding, each beside a plain OpenMP loop doing the same work.
#include "host/core/Properties.h"
#include "host/lib/AlgorithmUtils.h"
#include "host/lib/DataList.h"
#include "host/lib/GlVolumeCompounding.h"
#include "host/lib/ImageDescriptorWorld.h"
#include "host/lib/ImagePyramid.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace Ostrelan;

namespace
{
	// kLevels counts the full-size level too: the plain loop halves twice, from 1024 to 512 to 256
	// pixels.
	constexpr int kShots = 8, kShot = 1024, kLevels = 3, kVolume = 128;

	std::vector<std::unique_ptr<SharedImage>> makeShots()
	{
		std::vector<std::unique_ptr<SharedImage>> shots;
		for (int i = 0; i < kShots; ++i)
		{
			auto mem = TypedImage<float>::create(kShot, kShot);
			// The index i shifts the phase of the sine, so the eight shots differ in content.
			for (size_t k = 0; k < mem->size(); ++k)
				mem->pointer()[k] = float(std::sin(0.001 * double(k) + i));
			shots.push_back(std::make_unique<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
		}
		return shots;
	}

	void BM_PyramidOfShots(benchmark::State& state)
	{
		auto shots = makeShots();
		for (auto _ : state)
			for (auto& shot : shots)
			{
				ImagePyramid pyramid(*shot, false, false, true);
				// Set before createLevels, so that the choice already holds when the levels are
				// built.
				pyramid.uploadLevels = false;
				pyramid.createLevels(kLevels);
				benchmark::DoNotOptimize(pyramid.level(kLevels - 1));
			}
		// One item is one shot in both pyramid benchmarks, which makes their rates directly
		// comparable.
		state.SetItemsProcessed(state.iterations() * kShots);
	}
	BENCHMARK(BM_PyramidOfShots)->Unit(benchmark::kMillisecond)->UseRealTime();

	/// Plain reference: 2 × 2 block means level by level, OpenMP over the rows.
	void BM_PyramidPlainLoop(benchmark::State& state)
	{
		auto shots = makeShots();
		for (auto _ : state)
			for (auto& shot : shots)
			{
				// The copy is part of the measured time. It is needed because the level buffer is
				// replaced below, while the shot must stay unchanged for the next iteration.
				std::vector<float> level(static_cast<TypedImage<float>*>(shot->mem())->pointer(),
										 static_cast<TypedImage<float>*>(shot->mem())->pointer() + size_t(kShot) * kShot);
				int n = kShot;
				for (int l = 1; l < kLevels; ++l)
				{
					const int m = (n + 1) / 2;
					std::vector<float> next(size_t(m) * size_t(m));
#pragma omp parallel for
					for (int y = 0; y < m; ++y)
						for (int x = 0; x < m; ++x)
						{
							// Index of the block's top left pixel. For x = 3, y = 2 and n = 1024
							// it is 4 · 1024 + 6 = 4102, and the mean takes 4102, 4103, 5126 and
							// 5127. Since n is even at both halvings, 2x + 1 and 2y + 1 stay
							// within n - 1.
							const size_t a = size_t(2 * y) * size_t(n) + size_t(2 * x);
							next[size_t(y) * size_t(m) + size_t(x)] = 0.25f * (level[a] + level[a + 1] + level[a + size_t(n)] + level[a + size_t(n) + 1]);
						}
					// The result becomes the input of the next level; n has to follow, as it is
					// the row stride of that input.
					level.swap(next);
					n = m;
				}
				benchmark::DoNotOptimize(level.data());
			}
		state.SetItemsProcessed(state.iterations() * kShots);
	}
	BENCHMARK(BM_PyramidPlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

	std::unique_ptr<SharedImageSet> makeVolumes()
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int i = 0; i < 2; ++i)
		{
			auto mem = TypedImage<float>::create(kVolume, kVolume, kVolume);
			for (size_t k = 0; k < mem->size(); ++k)
				mem->pointer()[k] = float(k % 97);
			auto image = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem)));
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			// Moves the second volume by 16 along x. The plain loop has this shift written into
			// its grid width and its index x - 16, so they must change together.
			m(0, 3) = 16.0 * i;
			image->setMatrixToWorld(m);
			set->add(image);
		}
		set->setModality(Data::CT);
		return set;
	}

	void BM_CompoundTwoVolumes(benchmark::State& state)
	{
		auto set = makeVolumes();
		for (auto _ : state)
		{
			auto out = AlgorithmUtils::execute<GlVolumeCompounding>(DataList(std::vector<Data*>{set.get()}), Properties());
			benchmark::DoNotOptimize(out);
		}
	}
	BENCHMARK(BM_CompoundTwoVolumes)->Unit(benchmark::kMillisecond)->UseRealTime();

	/// Plain reference: the same union grid (the second volume shifted by 16 voxels along x, equal
	/// spacing), each voxel the mean of the volumes covering it, without interpolation.
	void BM_CompoundPlainLoop(benchmark::State& state)
	{
		auto set = makeVolumes();
		const float* a = static_cast<TypedImage<float>*>(set->mem(0))->pointer();
		const float* b = static_cast<TypedImage<float>*>(set->mem(1))->pointer();
		// 128 + 16 = 144 columns hold both volumes; 112 of them, x = 16 to 127, are covered twice.
		const int w = kVolume + 16;
		for (auto _ : state)
		{
			std::vector<float> out(size_t(w) * kVolume * kVolume);
#pragma omp parallel for
			for (int z = 0; z < kVolume; ++z)
				for (int y = 0; y < kVolume; ++y)
					for (int x = 0; x < w; ++x)
					{
						// Start of the row in the inputs, whose stride is kVolume; the output row
						// has stride w. At x = 20 the mean is taken of a[row + 20] and b[row + 4].
						const size_t row = (size_t(z) * kVolume + size_t(y)) * kVolume;
						float sum = 0.0f;
						int n = 0;
						if (x < kVolume)
							sum += a[row + size_t(x)], ++n;
						if (x >= 16)
							sum += b[row + size_t(x - 16)], ++n;
						// With these sizes n is 1 or 2, as the two x ranges overlap; the zero case
						// would matter only for a shift larger than kVolume.
						out[(size_t(z) * kVolume + size_t(y)) * size_t(w) + size_t(x)] = n ? sum / float(n) : 0.0f;
					}
			benchmark::DoNotOptimize(out.data());
		}
	}
	BENCHMARK(BM_CompoundPlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK_MAIN();
