// Speed of the model runner "ML.MachineLearningModel" on one 128^3 float volume: the box model (3x3x3 mean,
// x2, -1, ReLU) and a small 3-D U-Net (8/16 channels, seeded weights) through the whole algorithm
// (configuration, archive check, loading, conversion, run, store), the same networks alone on a prepared
// tensor (so that the share outside the network shows), and a plain OpenMP 27-point loop of the box model
// (the reference). libtorch and the loop both take their threads from OMP_NUM_THREADS; rates are per
// wall-clock second. Example:
//   OMP_NUM_THREADS=4 bench_MachineLearningModelBench

#include "host/core/Log.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "host/ml/MachineLearningModelAlgorithm.h"
#include "host/ml/TorchScriptModel.h"
#include "tests/support/torchmodels/TorchTestModels.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>

#include <unistd.h>

using namespace Ostrelan;
using TestModels::Model;

namespace
{
	constexpr int kSize = 128;

	struct Scene
	{
		std::filesystem::path dir;
		std::unique_ptr<SharedImageSet> volume;

		Scene()
		{
			Log::setConsoleOutput(false);
			dir = std::filesystem::temp_directory_path() / ("ostrelan-ml-bench-" + std::to_string(::getpid()));
			std::filesystem::create_directories(dir);
			for (const auto& [model, name] : {std::pair{Model::Box, "box"}, std::pair{Model::UNet, "unet"}})
			{
				TestModels::save(model, (dir / (std::string(name) + ".pt")).string());
				std::ofstream(dir / (std::string(name) + ".cfg")) << "\"Model\" {\n\"modelFile\" = \"" << name << ".pt\"\n}\n";
			}
			auto image = std::make_unique<TypedImage<float>>(kSize, kSize, kSize, 1);
			for (size_t i = 0; i < image->descriptor().size(); ++i)
				image->pointer()[i] = float(std::sin(0.001 * double(i))) + 0.5f;
			volume = std::make_unique<SharedImageSet>(std::unique_ptr<MemImage>(std::move(image)));
		}
		~Scene() { std::filesystem::remove_all(dir); }
	};

	Scene& scene()
	{
		static Scene s;
		return s;
	}

	constexpr double kVoxels = double(kSize) * kSize * kSize;

	void runAlgorithm(benchmark::State& state, const char* name)
	{
		Scene& s = scene();
		for (auto _ : state)
		{
			ML::MachineLearningModelAlgorithm a(s.volume.get());
			a.configPath = (s.dir / (std::string(name) + ".cfg")).string();
			a.compute();
			if (a.status() != Algorithm::Success)
				state.SkipWithError("the model run failed");
			benchmark::DoNotOptimize(a.takeOutput());
		}
		state.counters["voxels/s"] = benchmark::Counter(double(state.iterations()) * kVoxels, benchmark::Counter::kIsRate);
	}

	void runNetwork(benchmark::State& state, Model model)
	{
		std::string error;
		const auto net = ML::TorchScriptModel::load(TestModels::archive(model), error);
		const TypedImage<float>* image = static_cast<const TypedImage<float>*>(scene().volume->mem(0));
		std::vector<float> out;
		std::vector<int64_t> shape;
		for (auto _ : state)
		{
			if (!net || !net->run(image->pointer(), {1, 1, kSize, kSize, kSize}, out, shape, error))
				state.SkipWithError(error.c_str());
			benchmark::DoNotOptimize(out.data());
		}
		state.counters["voxels/s"] = benchmark::Counter(double(state.iterations()) * kVoxels, benchmark::Counter::kIsRate);
	}

	void BM_BoxAlgorithm(benchmark::State& state) { runAlgorithm(state, "box"); }
	void BM_BoxNetworkOnly(benchmark::State& state) { runNetwork(state, Model::Box); }
	void BM_UNetAlgorithm(benchmark::State& state) { runAlgorithm(state, "unet"); }
	void BM_UNetNetworkOnly(benchmark::State& state) { runNetwork(state, Model::UNet); }

	/// The reference: the box model as a plain 27-point loop, OpenMP over the slices.
	void BM_BoxPlainLoop(benchmark::State& state)
	{
		const float* in = static_cast<const TypedImage<float>*>(scene().volume->mem(0))->pointer();
		std::vector<float> out(static_cast<size_t>(kVoxels));
		const int n = kSize;
		for (auto _ : state)
		{
#pragma omp parallel for
			for (int z = 0; z < n; ++z)
				for (int y = 0; y < n; ++y)
					for (int x = 0; x < n; ++x)
					{
						float sum = 0.f;
						for (int k = std::max(z - 1, 0); k <= std::min(z + 1, n - 1); ++k)
							for (int j = std::max(y - 1, 0); j <= std::min(y + 1, n - 1); ++j)
								for (int i = std::max(x - 1, 0); i <= std::min(x + 1, n - 1); ++i)
									sum += in[(size_t(k) * n + size_t(j)) * n + size_t(i)];
						out[(size_t(z) * n + size_t(y)) * n + size_t(x)] = std::max(0.f, sum / 27.f * 2.f - 1.f);
					}
			benchmark::DoNotOptimize(out.data());
		}
		state.counters["voxels/s"] = benchmark::Counter(double(state.iterations()) * kVoxels, benchmark::Counter::kIsRate);
	}
}

BENCHMARK(BM_BoxPlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_BoxAlgorithm)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_BoxNetworkOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_UNetAlgorithm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_UNetNetworkOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
