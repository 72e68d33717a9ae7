// The capture range of the X-ray 2D/3D registration with its default settings (three levels, local NCC,
// Global mode) at full size: 128² shots of the registration fixture's ellipsoid phantom, six starts per row
// perturbed by the row's translation (mm) and rotation (degrees) about random axes, and a run started at
// the true pose itself. Counters per row: "recovered" (starts ending within 0.5 mm and 0.5°), the mean and
// largest translation and rotation errors. The suite checks the required rows on smaller shots; these are
// the figures at full size.
//
//   build/release/bin/bench_XRay2D3DRegistrationRecoveryBench --benchmark_counters_tabular=true

#include "bench/BenchEnvironment.h"
#include "ct/registration/XRay2D3DRegistrationAlgorithm.h"
#include "tests/ct/registration/RegistrationFixture.h"

#include "host/lib/GlImage.h"
#include "host/lib/TransformationStashDataComponent.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>

using namespace Ostrelan;
using namespace Ostrelan::CT;
namespace Fx = Ostrelan::CT::RegistrationFixture;

namespace
{
	constexpr int kPixels = 128;
	constexpr int kStarts = 6;

	struct Scene
	{
		Scene()
		{
			Bench::environment();
			volume = Fx::makeVolume();
			volume->gl(-1);
			shots = Fx::makeShots(2, 90.0, {}, kPixels);
		}
		std::unique_ptr<SharedImageSet> volume;
		std::unique_ptr<SharedImageSet> shots;
	};

	Scene& scene()
	{
		static Scene s;
		return s;
	}

	/// One default run from the iso matrix; the errors of its result.
	std::pair<double, double> run(const Eigen::Matrix4d& start)
	{
		Scene& s = scene();
		s.volume->components().remove<TransformationStashDataComponent>();
		ConeBeamGeometry& g = ConeBeamMetadata::get(*s.shots).geometry();
		Fx::setGeometry(g, 90.0, Fx::kTruth);
		g.setIsoMatrix(start);
		XRay2D3DRegistrationAlgorithm algo(*s.shots, *s.volume);
		algo.compute();
		if (algo.status() != 0)
			return {1e9, 1e9};
		const Eigen::Matrix4d truth = Fx::truthIso();
		return {Fx::translationError(g.isoMatrix(), truth), Fx::rotationError(g.isoMatrix(), truth)};
	}

	void report(benchmark::State& state, const std::vector<std::pair<double, double>>& errors)
	{
		int recovered = 0;
		double meanT = 0, meanR = 0, maxT = 0, maxR = 0;
		for (const auto& [t, r] : errors)
		{
			recovered += t <= 0.5 && r <= 0.5;
			meanT += t / double(errors.size());
			meanR += r / double(errors.size());
			maxT = std::max(maxT, t);
			maxR = std::max(maxR, r);
		}
		state.counters["recovered"] = recovered;
		state.counters["starts"] = double(errors.size());
		state.counters["mean_mm"] = meanT;
		state.counters["max_mm"] = maxT;
		state.counters["mean_deg"] = meanR;
		state.counters["max_deg"] = maxR;
	}

	/// A row of the capture table: arguments translation (mm) and rotation (degrees).
	void BM_CaptureRow(benchmark::State& state)
	{
		const double t = double(state.range(0)), theta = double(state.range(1));
		std::vector<std::pair<double, double>> errors;
		for (auto _ : state)
		{
			errors.clear();
			std::mt19937 rng(1969 + unsigned(t));
			for (int s = 0; s < kStarts; ++s)
				errors.push_back(run(Fx::perturbed(Fx::truthIso(), t, theta, rng)));
		}
		report(state, errors);
	}
	BENCHMARK(BM_CaptureRow)->Args({5, 3})->Args({10, 6})->Args({20, 10})->Args({30, 15})->Iterations(1)->Unit(benchmark::kSecond);

	/// Started at the true pose: how far the run moves away from it.
	void BM_StartAtTheTruth(benchmark::State& state)
	{
		std::vector<std::pair<double, double>> errors;
		for (auto _ : state)
			errors = {run(Fx::truthIso())};
		report(state, errors);
	}
	BENCHMARK(BM_StartAtTheTruth)->Iterations(1)->Unit(benchmark::kSecond);
}

BENCHMARK_MAIN();
