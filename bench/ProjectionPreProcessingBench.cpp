// Speed of the projection pre-processing: `compute` on 360 uint16 frames of 512^2 pixels with dark- and
// flat-field files and log conversion, with the frames held on the CPU ("forceCPU") and on the GPU, next to
// a plain OpenMP loop that does the same flat-field and log arithmetic in one pass. Reported in frames per
// second. The algorithm works on a copy, so every iteration starts from the same raw frames.

#include "ct/plugin/CTPlugin.h"
#include "ct/processing/preprocessing/ProjectionPreProcessingAlgorithm.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/gl/Context.h"
#include "host/lib/MemImage.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	class InitialisablePlugin : public CTPlugin
	{
	public:
		using CTPlugin::init;
	};

	constexpr int kSide = 512;
	constexpr int kFrames = 360;
	constexpr size_t kPixels = size_t(kSide) * kSide;

	uint16_t rawValue(size_t frame, size_t i) { return uint16_t(2000 + (i * 31 + frame * 17) % 50000); }
	uint16_t darkValue(size_t i) { return uint16_t(100 + i % 7); }
	uint16_t flatValue(size_t i) { return uint16_t(58000 + i % 1000); }

	struct Environment
	{
		Environment()
		{
			Log::setConsoleOutput(false);
			context = std::make_unique<GL::Context>();
			plugin.init();
			const std::string base = "/tmp/ostrelan-preprocessing-bench-" + std::to_string(::getpid());
			dark = base + "-dark.raw";
			flat = base + "-flat.raw";
			std::vector<uint16_t> d(kPixels), f(kPixels);
			for (size_t i = 0; i < kPixels; ++i)
			{
				d[i] = darkValue(i);
				f[i] = flatValue(i);
			}
			std::ofstream(dark, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), std::streamsize(kPixels * 2));
			std::ofstream(flat, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), std::streamsize(kPixels * 2));
		}
		~Environment()
		{
			std::remove(dark.c_str());
			std::remove(flat.c_str());
		}
		std::unique_ptr<GL::Context> context;
		InitialisablePlugin plugin;
		std::string dark, flat;
	};

	Environment& environment()
	{
		static Environment e;
		return e;
	}

	std::unique_ptr<SharedImageSet> rawFrames()
	{
		auto set = std::make_unique<SharedImageSet>();
		for (size_t k = 0; k < kFrames; ++k)
		{
			auto frame = TypedImage<uint16_t>::create(kSide, kSide);
			for (size_t i = 0; i < kPixels; ++i)
				(*frame)[i] = rawValue(k, i);
			set->add(std::unique_ptr<MemImage>(std::move(frame)));
		}
		set->setModality(Data::XRay);
		return set;
	}

	void BM_PreProcessing(benchmark::State& state)
	{
		Environment& env = environment();
		const bool cpu = state.range(0) != 0;
		auto input = rawFrames();
		ProjectionPreProcessingAlgorithm algorithm(*input);
		Properties p;
		p.setParam("forceCPU", cpu);
		p.setParam("normalize", false);
		p.setParam("darkFieldPath", env.dark);
		p.setParam("flatFieldPath", env.flat);
		algorithm.configure(&p);
		for (auto _ : state)
		{
			algorithm.compute();
			if (algorithm.status() != Algorithm::Success)
				state.SkipWithError("the pre-processing failed");
			OwningDataList output = algorithm.takeOutput();
			benchmark::DoNotOptimize(output);
		}
		state.SetLabel(cpu ? "CPU" : "GPU");
		state.counters["frames/s"] = benchmark::Counter(double(kFrames) * double(state.iterations()), benchmark::Counter::kIsRate);
	}

	/// The same flat-field and log arithmetic in one pass per pixel: J · (I − D) / (F − D) clamped to the
	/// air value, its negative logarithm relative to air stored over the 16-bit range.
	void BM_PlainLoop(benchmark::State& state)
	{
		std::vector<uint16_t> raw(kPixels * kFrames), out(kPixels * kFrames);
		std::vector<float> dark(kPixels), gain(kPixels);
		double mean = 0.0;
		for (size_t i = 0; i < kPixels; ++i)
			mean += flatValue(i);
		mean /= double(kPixels);
		for (size_t i = 0; i < kPixels; ++i)
		{
			dark[i] = float(darkValue(i));
			gain[i] = float(mean / (double(flatValue(i)) - darkValue(i)));
		}
		for (size_t k = 0; k < kFrames; ++k)
			for (size_t i = 0; i < kPixels; ++i)
				raw[k * kPixels + i] = rawValue(k, i);
		const float air = 65535.f, lambda = std::log(65535.f), scale = 65535.f / lambda;
		for (auto _ : state)
		{
#pragma omp parallel for schedule(static)
			for (int k = 0; k < kFrames; ++k)
				for (size_t i = 0; i < kPixels; ++i)
				{
					const size_t j = size_t(k) * kPixels + i;
					const float v = std::fmin(std::fmax((float(raw[j]) - dark[i]) * gain[i], 1.f), air);
					out[j] = uint16_t(std::lround(-std::log(v / air) * scale));
				}
			benchmark::DoNotOptimize(out.data());
		}
		state.counters["frames/s"] = benchmark::Counter(double(kFrames) * double(state.iterations()), benchmark::Counter::kIsRate);
	}
}

BENCHMARK(BM_PreProcessing)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
