// Replays stored inputs through a fuzz target's LLVMFuzzerTestOneInput: the test suite runs every seed
// and every input that once made a target fail, built with the suite's own compiler and sanitizers.
// Usage: replay_<target> FOLDER_OR_FILE... ; fails when nothing was found to replay.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace
{
	std::vector<std::filesystem::path> inputsOf(const std::filesystem::path& p)
	{
		std::vector<std::filesystem::path> files;
		if (std::filesystem::is_regular_file(p))
			files.push_back(p);
		else if (std::filesystem::is_directory(p))
			for (const auto& entry : std::filesystem::directory_iterator(p))
				if (entry.is_regular_file() && entry.path().filename().string().front() != '.')
					files.push_back(entry.path());
		std::sort(files.begin(), files.end());
		return files;
	}
}

int main(int argc, char** argv)
{
	if (LLVMFuzzerInitialize)
		LLVMFuzzerInitialize(&argc, &argv);
	size_t replayed = 0;
	for (int i = 1; i < argc; ++i)
	{
		if (!std::filesystem::exists(argv[i]))
			continue;
		for (const auto& file : inputsOf(argv[i]))
		{
			std::ifstream in(file, std::ios::binary);
			const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
			std::printf("replaying %s (%zu bytes)\n", file.string().c_str(), bytes.size());
			std::fflush(stdout);
			// A copy of exactly the input's size, so that AddressSanitizer sees reads past its end.
			std::vector<uint8_t> data(bytes.begin(), bytes.end());
			LLVMFuzzerTestOneInput(data.empty() ? nullptr : data.data(), data.size());
			++replayed;
		}
	}
	std::printf("replayed %zu inputs\n", replayed);
	return replayed > 0 ? 0 : 1;
}
