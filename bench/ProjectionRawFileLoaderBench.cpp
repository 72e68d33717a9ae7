// Reading speed of the raw projection loader against the plain way of reading the same files: a loop of
// std::ifstream::read into buffers allocated beforehand, and the same loop into a new buffer per frame. All
// report MB/s of frame data; the loader should stay within 1.5× of the loop (it also lists and measures the
// files, allocates each image and appends it; from the page cache the first touch of each new image's memory
// dominates, which the loop with fresh buffers shows).
//
// Sizes: folders of 5 and 100 frames of 992 × 672 unsigned 16-bit pixels (1.33 MB each) in the system's
// temporary folder, written once per size and read from the page cache. The 100-frame folder is the one
// that counts; `--benchmark_filter=/5$` runs the small one alone.

#include "ct/io/ProjectionRawFileLoader.h"
#include "host/core/Log.h"
#include "host/lib/SharedImageSet.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	constexpr size_t kFrameBytes = 992 * 672 * 2;

	/// A folder of `frames` frame files, kept until the process ends.
	class FrameFolder
	{
	public:
		explicit FrameFolder(int frames)
			: m_path(std::filesystem::temp_directory_path() /
					 ("ostrelan-raw-bench-" + std::to_string(::getpid()) + "-" + std::to_string(frames)))
		{
			std::filesystem::create_directories(m_path);
			std::string bytes(kFrameBytes, '\0');
			for (int i = 0; i < frames; ++i)
			{
				for (size_t k = 0; k < bytes.size(); ++k)
					bytes[k] = char((k * 7 + size_t(i)) & 0xff);
				char name[32];
				std::snprintf(name, sizeof(name), "proj_%04d.raw", i);
				const std::string path = (m_path / name).string();
				std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
				m_files.push_back(path);
			}
		}
		~FrameFolder() { std::filesystem::remove_all(m_path); }

		std::string path() const { return m_path.string(); }
		const std::vector<std::string>& files() const { return m_files; }

	private:
		std::filesystem::path m_path;
		std::vector<std::string> m_files;
	};

	const FrameFolder& folder(int frames)
	{
		static std::map<int, std::unique_ptr<FrameFolder>> folders;
		auto& entry = folders[frames];
		if (!entry)
			entry = std::make_unique<FrameFolder>(frames);
		return *entry;
	}

	void BM_RawLoader(benchmark::State& state)
	{
		Log::setConsoleOutput(false);
		const FrameFolder& frames = folder(int(state.range(0)));
		for (auto _ : state)
		{
			SharedImageSet set;
			ProjectionRawFileLoader loader(set);
			if (loader.scanDirectory(frames.path()) != int(state.range(0)))
				state.SkipWithError("scan failed");
			loader.load(0);
			benchmark::DoNotOptimize(set.size());
		}
		state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * int64_t(kFrameBytes));
	}

	void BM_IfstreamLoop(benchmark::State& state)
	{
		const FrameFolder& frames = folder(int(state.range(0)));
		std::vector<std::vector<char>> buffers(frames.files().size(), std::vector<char>(kFrameBytes));
		for (auto _ : state)
		{
			for (size_t i = 0; i < frames.files().size(); ++i)
			{
				std::ifstream in(frames.files()[i], std::ios::binary);
				in.read(buffers[i].data(), std::streamsize(kFrameBytes));
				benchmark::DoNotOptimize(buffers[i].data());
			}
		}
		state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * int64_t(kFrameBytes));
	}

	/// The same loop with a new buffer per frame, as a loader that hands out new images must use: the first
	/// touch of fresh memory (page faults) is part of the price.
	void BM_IfstreamLoopFreshBuffers(benchmark::State& state)
	{
		const FrameFolder& frames = folder(int(state.range(0)));
		for (auto _ : state)
		{
			std::vector<std::unique_ptr<char[]>> buffers;
			for (const auto& file : frames.files())
			{
				buffers.emplace_back(new char[kFrameBytes]);
				std::ifstream in(file, std::ios::binary);
				in.read(buffers.back().get(), std::streamsize(kFrameBytes));
				benchmark::DoNotOptimize(buffers.back().get());
			}
		}
		state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * int64_t(kFrameBytes));
	}
}

BENCHMARK(BM_RawLoader)->Arg(5)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IfstreamLoop)->Arg(5)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IfstreamLoopFreshBuffers)->Arg(5)->Arg(100)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
