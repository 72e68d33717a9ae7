// Polychromatic intensities from integrated densities: 32 frames of 256² with two materials (water and
// aluminium, the repository's tables) and a spectrum of 119 entries (2 to 120 keV). Three ways side by
// side: the public function, which takes the table look-up at this size; the energy-by-energy path on its
// own (one image expression per spectrum entry, on the GPU since the frames have GPU copies); and a plain
// OpenMP loop of the formula on the CPU copies. The GPU runs end with a finish, so the figures include the
// drawing.

#include "bench/BenchEnvironment.h"
#include "ct/simulation/spectral/SpectralData.h"
#include "ct/simulation/spectral/SpectralIntensity.h"
#include "ct/simulation/spectral/SpectralIntensityPaths.h"
#include "host/gl/GlInfo.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	constexpr int kSize = 256;
	constexpr int kFrames = 32;
	constexpr int kBins = 119;
	const std::vector<std::string> kMaterials = {"H2O", "Al"};

	struct Scene
	{
		std::vector<float> energies, spectrum;
		std::vector<std::vector<float>> mu{2};
		std::unique_ptr<SharedImageSet> densities = std::make_unique<SharedImageSet>();
		std::unique_ptr<SharedImageSet> intensities = std::make_unique<SharedImageSet>();

		Scene()
		{
			Bench::environment();
			for (int j = 0; j < kBins; ++j)
			{
				const float e = 2.0f + float(j);
				energies.push_back(e);
				spectrum.push_back(e * (120.0f - e) / 3600.0f);
			}
			for (size_t k = 0; k < 2; ++k)
				Spectral::loadMuRho(kMaterials[k], energies, mu[k]);
			for (int f = 0; f < kFrames; ++f)
			{
				// Up to 30 cm of water and 2 cm of aluminium along a ray (g/mm²).
				auto d = TypedImage<float>::create(kSize, kSize, 1, 2);
				for (int y = 0; y < kSize; ++y)
					for (int x = 0; x < kSize; ++x)
					{
						const float r = std::hypot(float(x - 128), float(y - 128 + f)) / 128.0f;
						const float chord = r < 1.0f ? std::sqrt(1.0f - r * r) : 0.0f;
						d->at(x, y, 0, 0) = 300.0f * chord;
						d->at(x, y, 0, 1) = 0.0027f * 20.0f * chord * chord;
					}
				densities->add(std::unique_ptr<MemImage>(std::move(d)));
				intensities->add(std::unique_ptr<MemImage>(TypedImage<float>::create(kSize, kSize, 1, 1)));
				densities->get(f)->gl();
				intensities->get(f)->gl();
			}
		}
	};

	Scene& scene()
	{
		static Scene s;
		return s;
	}

	void BM_LookUp(benchmark::State& state)
	{
		Scene& s = scene();
		for (auto _ : state)
		{
			benchmark::DoNotOptimize(Spectral::intDensityToIntensity(kMaterials, s.energies, s.spectrum, *s.densities, *s.intensities));
			GL::finish();
		}
		state.SetItemsProcessed(state.iterations() * int64_t(kFrames) * kSize * kSize);
	}

	void BM_PerEnergy(benchmark::State& state)
	{
		Scene& s = scene();
		for (auto _ : state)
		{
			benchmark::DoNotOptimize(Spectral::detail::accumulatePerEnergy(s.mu, s.spectrum, *s.densities, *s.intensities));
			GL::finish();
		}
		state.SetItemsProcessed(state.iterations() * int64_t(kFrames) * kSize * kSize);
	}

	/// The reference: the formula per pixel in single precision, frames and pixels in one OpenMP loop.
	void BM_PlainOpenMP(benchmark::State& state)
	{
		Scene& s = scene();
		std::vector<const float*> in(kFrames);
		std::vector<std::vector<float>> out(kFrames, std::vector<float>(size_t(kSize) * kSize));
		for (int f = 0; f < kFrames; ++f)
			in[size_t(f)] = static_cast<const TypedImage<float>*>(s.densities->mem(f))->pointer();
		const int pixels = kSize * kSize;
		for (auto _ : state)
		{
#pragma omp parallel for schedule(static)
			for (int p = 0; p < kFrames * pixels; ++p)
			{
				const int f = p / pixels, i = p % pixels;
				const float d0 = in[size_t(f)][2 * i], d1 = in[size_t(f)][2 * i + 1];
				float sum = 0.0f;
				for (int j = 0; j < kBins; ++j)
					sum += s.spectrum[size_t(j)] * std::exp(std::min(0.0f, -s.mu[0][size_t(j)] * d0 - s.mu[1][size_t(j)] * d1));
				out[size_t(f)][size_t(i)] = sum;
			}
			benchmark::ClobberMemory();
		}
		state.SetItemsProcessed(state.iterations() * int64_t(kFrames) * pixels);
	}
}

BENCHMARK(BM_LookUp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PerEnergy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainOpenMP)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
