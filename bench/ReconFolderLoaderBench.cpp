// The reconstruction-folder loader corrects frames on the pre-processing's worker pool while it reads the
// next ones. Compared in the same run: the overlapped load (the catalogue's loader with the pre-processing
// enabled), the load alone (pre-processing disabled), and the plain sequence of loading first and then
// pre-processing the loaded set in one parallel pass. The overlapped load should take clearly less than
// the sequence.
//
// Folder: 100 frames of 992 × 672 unsigned 16-bit pixels (1.33 MB each) in the system's temporary folder,
// written once and read from the page cache; the parameter file asks for a flip and a known air value, so
// the correction runs in a single pass.

#include "ct/Legacy/ProjectionPreProcessing.h"
#include "ct/io/ConeBeamReconLoaderExtra.h"

#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/lib/SharedImageSet.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	constexpr int kFrames = 100;
	constexpr size_t kFrameBytes = 992 * 672 * 2;

	Properties preProcessingBlock()
	{
		Properties block("ReconLoader");
		block.setParam("loadFlipHorizontal", true);
		block.setParam("airValue", 65535);
		return block;
	}

	/// The acquisition folder, kept until the process ends.
	class AcquisitionFolder
	{
	public:
		AcquisitionFolder()
			: m_path(std::filesystem::temp_directory_path() / ("ostrelan-recon-bench-" + std::to_string(::getpid())))
		{
			std::filesystem::create_directories(m_path);
			std::string bytes(kFrameBytes, '\0');
			for (int i = 0; i < kFrames; ++i)
			{
				for (size_t k = 0; k + 1 < bytes.size(); k += 2)
				{
					const unsigned v = 1000u + unsigned((k * 13 + size_t(i) * 7) % 50000);
					bytes[k] = char(v & 0xff);
					bytes[k + 1] = char(v >> 8);
				}
				char name[32];
				std::snprintf(name, sizeof(name), "proj_%04d.raw", i);
				std::ofstream((m_path / name).string(), std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
			}
			Properties parameters("Properties");
			parameters.addSubProperties(std::make_unique<Properties>(preProcessingBlock()));
			PropertiesIO::saveToXML(parameters, Filesystem::Path((m_path / "parameters.xml").string()));
		}
		~AcquisitionFolder() { std::filesystem::remove_all(m_path); }

		std::string path() const { return m_path.string(); }

	private:
		std::filesystem::path m_path;
	};

	const AcquisitionFolder& folder()
	{
		static AcquisitionFolder acquisition;
		return acquisition;
	}

	std::unique_ptr<ConeBeamReconLoaderExtra> load(bool preProcessing)
	{
		auto loader = std::make_unique<ConeBeamReconLoaderExtra>();
		loader->setPreProcessingEnabled(preProcessing);
		loader->setLocation(folder().path());
		loader->compute();
		return loader;
	}

	void report(benchmark::State& state)
	{
		state.SetBytesProcessed(int64_t(state.iterations()) * kFrames * int64_t(kFrameBytes));
	}

	void BM_OverlappedLoad(benchmark::State& state)
	{
		Log::setConsoleOutput(false);
		folder();
		for (auto _ : state)
		{
			auto loader = load(true);
			if (loader->data().empty() || loader->data().front()->size() != kFrames)
				state.SkipWithError("the folder did not load");
		}
		report(state);
	}

	void BM_LoadOnly(benchmark::State& state)
	{
		Log::setConsoleOutput(false);
		folder();
		for (auto _ : state)
			benchmark::DoNotOptimize(load(false));
		report(state);
	}

	void BM_LoadThenPreProcess(benchmark::State& state)
	{
		Log::setConsoleOutput(false);
		folder();
		const Properties block = preProcessingBlock();
		for (auto _ : state)
		{
			auto loader = load(false);
			ProjectionPreProcessing pre(*loader->data().front());
			pre.configure(&block);
			if (!pre.process(nullptr))
				state.SkipWithError("pre-processing failed");
		}
		report(state);
	}
	// The sequence again, with the frames queued one by one on the pre-processing's worker pool instead of
	// the one parallel pass: tells the pool's own cost apart from the overlap.
	void BM_LoadThenPoolPreProcess(benchmark::State& state)
	{
		Log::setConsoleOutput(false);
		folder();
		const Properties block = preProcessingBlock();
		for (auto _ : state)
		{
			auto loader = load(false);
			SharedImageSet& set = *loader->data().front();
			ProjectionPreProcessing pre(set);
			pre.configure(&block);
			pre.init(set.size(), true);
			for (int i = 0; i < set.size(); ++i)
				pre.scheduleFrame(i);
			if (!pre.process(nullptr))
				state.SkipWithError("pre-processing failed");
		}
		report(state);
	}
}

BENCHMARK(BM_OverlappedLoad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadThenPreProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadThenPoolPreProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
