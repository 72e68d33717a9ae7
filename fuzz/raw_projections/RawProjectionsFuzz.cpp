// The raw and header-frame projection loaders: the bytes become three frame files of a folder (whole, its
// first half and its second half), which the extended loader scans and loads. Every header frame it hands
// out must hold exactly the pixels its file stores after header and comment (never a frame with unread
// pixels), and all frames of the set have one size.

#include "ct/io/ProjectionRawFileLoaderExtra.h"
#include "fuzz/common/FuzzSupport.h"

#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace
{
	std::string readAll(const std::string& path)
	{
		std::ifstream in(path, std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(in), {});
	}

	unsigned field(const std::string& bytes, size_t at)
	{
		return unsigned(uint8_t(bytes[at])) | unsigned(uint8_t(bytes[at + 1])) << 8;
	}

	/// Whether the image holds the pixels that the file stores after its header and comment.
	bool holdsFilePixels(const Ostrelan::MemImage& image, const std::string& file)
	{
		if (file.size() < 64)
			return false;
		const size_t start = 64 + field(file, 2);
		const size_t bytes = size_t(field(file, 4)) * field(file, 6) * 2;
		return size_t(image.width()) == field(file, 4) && size_t(image.height()) == field(file, 6) &&
			   image.byteSize() == bytes && file.size() >= start + bytes &&
			   std::memcmp(image.data(), file.data() + start, bytes) == 0;
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	using namespace Ostrelan;
	using namespace Ostrelan::CT;
	Fuzz::quietLogs();
	const std::string folder = Fuzz::scratchFolder() + "/frames";
	std::filesystem::remove_all(folder);
	std::filesystem::create_directories(folder);
	const std::string_view bytes = Fuzz::bytesOf(data, size);
	Fuzz::writeScratchFile("frames/a.img", bytes);
	Fuzz::writeScratchFile("frames/b.img", bytes.substr(0, size / 2));
	Fuzz::writeScratchFile("frames/c.img", bytes.substr(size / 2));

	SharedImageSet set;
	ProjectionRawFileLoaderExtra loader(set);
	const int found = loader.scanDirectory(folder);
	if (found < 0 || (found == 0) != loader.files().empty())
		std::abort();
	loader.load(0);
	if (set.size() > found)
		std::abort();
	// One set never mixes frame sizes.
	for (int i = 1; i < set.size(); ++i)
		if (set.mem(i)->width() != set.mem(0)->width() || set.mem(i)->height() != set.mem(0)->height())
			std::abort();
	if (loader.headerFrameMode())
	{
		// Frames are appended in file order and only whole ones: match each against a file.
		int next = 0;
		for (const auto& path : loader.files())
		{
			const std::string file = readAll(path);
			if (next < set.size() && holdsFilePixels(*set.mem(next), file))
				++next;
		}
		if (next != set.size())
			std::abort();
	}
	return 0;
}
