/*
 * Loads a folder of projection frames either as headerless files of a known size, through the base
 * loader, or as "img" files that each carry a 64-byte header. A scan must run first: it fills the
 * file list, picks the format and sets the mode flag that loading later branches on. The raw form
 * is tried first and the header form only when that does not settle the folder. In header mode
 * each file is parsed again while loading, because the scan keeps only the first file's size, and
 * frames are appended to the shared set under a lock.
 */
#include "ct/io/ProjectionRawFileLoaderExtra.h"

#include "ct/io/TextSideFile.h"

#include "host/core/Log.h"
#include "host/core/Platform.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <utility>

namespace Ostrelan::CT
{
	namespace
	{
		constexpr const char* kProjectionRawFileLoaderExtraCategory = "CT.ProjectionRawFileLoader.Extra";
		constexpr uint16_t kMagic = 0x4D49;
		constexpr uint16_t kSixteenBit = 2;
		constexpr size_t kHeaderBytes = 64;

		struct Header
		{
			uint16_t magic = 0;
			uint16_t commentLength = 0;
			uint16_t width = 0;
			uint16_t height = 0;
			uint16_t imageType = 0;
		};

		// Joins the bytes low one first whatever the host's byte order: 0x49 followed by 0x4D
		// gives 0x4D49. The offset must leave room for two bytes, so 62 is the largest usable one.
		uint16_t readField(const std::array<unsigned char, kHeaderBytes>& bytes, size_t offset)
		{
			return uint16_t(bytes[offset] | (bytes[offset + 1] << 8));
		}

		/// The header of an open stream; false when the file is shorter than a header.
		bool readHeader(std::ifstream& in, Header& header)
		{
			std::array<unsigned char, kHeaderBytes> bytes{};
			if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size())))
				return false;
			header.magic = readField(bytes, 0);
			header.commentLength = readField(bytes, 2);
			header.width = readField(bytes, 4);
			header.height = readField(bytes, 6);
			header.imageType = readField(bytes, 12);
			return true;
		}

		std::ifstream openBinary(const std::string& path)
		{
			return std::ifstream(Platform::widen(path), std::ios::binary);
		}

		// Puts the read position back afterwards. A failed tellg gives -1, which becomes 0, so the
		// caller's length check then rejects the file.
		uint64_t streamSize(std::ifstream& in)
		{
			const auto position = in.tellg();
			in.seekg(0, std::ios::end);
			const auto size = in.tellg();
			in.seekg(position);
			return size < 0 ? 0 : uint64_t(size);
		}
	}

	ProjectionRawFileLoaderExtra::ProjectionRawFileLoaderExtra(SharedImageSet& target)
		: ProjectionRawFileLoader(target)
	{
		struct Format
		{
			int width, height;
			PixelType type;
		};
		const Format formats[18] = {{608, 616, PixelType::UShort},  {288, 616, PixelType::UShort},
									{638, 1024, PixelType::UShort}, {560, 880, PixelType::UShort},
									{512, 512, PixelType::UShort},  {1316, 1312, PixelType::UShort},
									{1536, 864, PixelType::UShort}, {576, 800, PixelType::UShort},
									{1152, 1600, PixelType::UShort}, {1024, 1025, PixelType::UShort},
									{1096, 888, PixelType::UShort}, {1248, 960, PixelType::Float},
									{32, 448, PixelType::UShort},   {56, 1510, PixelType::UShort},
									{58, 1505, PixelType::UShort},  {57, 2304, PixelType::UShort},
									{184, 686, PixelType::UShort},  {184, 500, PixelType::UShort}};
		for (const auto& f : formats)
			addFormat(ImageDescriptor(f.type, f.width, f.height, 1, 1));
	}

	ProjectionRawFileLoaderExtra::~ProjectionRawFileLoaderExtra() = default;

	int ProjectionRawFileLoaderExtra::scanDirectory(const std::string& directory)
	{
		// Cleared before anything is scanned, so a scan that finds no header frames leaves load on
		// the base path even if the previous one had found some.
		m_itexMode = false;
		std::string rawReason;
		const int raw = scanRawFrames(directory, rawReason);
		// A single headerless frame stays raw unless it is itself a header frame.
		ImageDescriptor header;
		// The first file is looked at only when exactly one was found, so front() is never reached
		// on the strength of an empty result.
		if (raw > 1 || (raw == 1 && !readITEXHeader(m_files.front(), header)))
		{
			LOG_INFO(kProjectionRawFileLoaderExtraCategory, "Found " << raw << " files to load");
			return raw;
		}
		std::string headerReason;
		const int found = scanHeaderFrames(directory, headerReason);
		if (found > 0)
		{
			LOG_INFO(kProjectionRawFileLoaderExtraCategory, "Found " << found << " header frames to load");
			return found;
		}
		// Neither form fits: the header scan's reason when it found header frames, the raw scan's otherwise.
		LOG_ERROR(kProjectionRawFileLoaderExtraCategory, (headerReason.empty() ? rawReason : headerReason));
		return 0;
	}

	int ProjectionRawFileLoaderExtra::scanHeaderFrames(const std::string& directory, std::string& reason)
	{
		// Drops the choice made by the raw scan; every early return below therefore leaves no
		// format selected.
		m_formatIndex = -1;
		if (!listFrameFiles(directory, "img$", m_files) || m_files.empty())
			return 0;
		ImageDescriptor descriptor;
		if (!readITEXHeader(m_files.front(), descriptor))
		{
			m_files.clear();
			return 0;
		}
		// Every header frame is read with its own header: frames of another size would land in the same set.
		std::vector<std::pair<std::pair<int, int>, int>> sizes; // (width, height), files; in the order first met
		for (const std::string& file : m_files)
		{
			ImageDescriptor other;
			// A file without a valid header does not count towards the sizes but stays in the list
			// and in the returned number. Loading later skips it, since loadITEX gives null for
			// it.
			if (!readITEXHeader(file, other))
				continue;
			const std::pair<int, int> size(other.width, other.height);
			// A linear search keeps the sizes in the order met. Three files of 512 x 512 and one
			// of 1024 x 1024 give two entries, with counts 3 and 1, and the folder is refused.
			auto at = std::find_if(sizes.begin(), sizes.end(), [&size](const auto& s) { return s.first == size; });
			if (at == sizes.end())
				sizes.push_back({size, 1});
			else
				++at->second;
		}
		if (sizes.size() > 1)
		{
			reason = "The folder \"" + printable(directory, 256) + "\" mixes header frames of different sizes: " +
					 describeSizes(sizes) + "; load each frame size from a folder of its own";
			m_files.clear();
			return 0;
		}
		addFormat(descriptor);
		m_formatIndex = int(m_formats.size()) - 1;
		m_itexMode = true;
		return int(m_files.size());
	}

	void ProjectionRawFileLoaderExtra::load(int frameSkip)
	{
		// Only the header path clamps the skip here: a value of -1 would make its loop step 0 and
		// never end.
		if (!m_itexMode)
			ProjectionRawFileLoader::load(frameSkip);
		else
			loadHeaderFrames(std::max(frameSkip, 0));
	}

	void ProjectionRawFileLoaderExtra::loadHeaderFrames(int frameSkip)
	{
		if (m_files.empty())
			return;
		Progress::Task task(m_progress, stepCount(frameSkip), "Loading...");
		const ImageDescriptor expected = format();
		const int count = int(m_files.size());
		for (int i = 0; i < count; i += frameSkip + 1)
		{
			if (isValidFrame(i))
			{
				// The file is read before the lock is taken, so other users of the set do not wait
				// for the disk.
				auto image = loadITEX(m_files[size_t(i)]);
				// The scan saw one size; a file that changed since is not let into the set.
				if (image && (image->width() != expected.width || image->height() != expected.height))
				{
					LOG_WARN(kProjectionRawFileLoaderExtraCategory, "Skipping " << printable(m_files[size_t(i)], 256) << ": its frame of " << image->width()
													<< " x " << image->height() << " pixels is not of the folder's size");
					image.reset();
				}
				if (image)
				{
					const auto lock = lockForAppend();
					m_target.add(std::unique_ptr<MemImage>(std::move(image)));
					noteLoaded(i);
				}
			}
			// With 7 files and a skip of 2 the loop visits 0, 3 and 6, which report steps 1, 2 and
			// 3.
			task.setCurrentStep(i / (frameSkip + 1) + 1);
			// Checked after the append, so the current frame is completed and frames already added
			// stay in the set.
			if (task.wasCanceled())
				break;
		}
	}

	// The descriptor is written only on success. The comment length and the presence of the pixels
	// are not checked here; loadITEX does that.
	bool ProjectionRawFileLoaderExtra::readITEXHeader(const std::string& path, ImageDescriptor& descriptor)
	{
		std::ifstream in = openBinary(path);
		Header header;
		if (!in || !readHeader(in, header))
			return false;
		if (header.magic != kMagic || header.imageType != kSixteenBit || header.width == 0 || header.height == 0)
			return false;
		descriptor = ImageDescriptor(PixelType::UShort, header.width, header.height, 1, 1);
		return true;
	}

	std::unique_ptr<TypedImage<unsigned short>> ProjectionRawFileLoaderExtra::loadITEX(const std::string& path)
	{
		std::ifstream in = openBinary(path);
		if (!in)
			return nullptr;
		Header header;
		if (!readHeader(in, header) || header.magic != kMagic)
		{
			LOG_WARN(kProjectionRawFileLoaderExtraCategory, "loadITEX: " << printable(path, 256) << " is not an ITEX file!");
			return nullptr;
		}
		if (header.imageType != kSixteenBit)
		{
			LOG_WARN(kProjectionRawFileLoaderExtraCategory, "loadITEX: " << printable(path, 256) << " has wrong image type (only 16 bit supported)!");
			return nullptr;
		}
		// The sizes are checked against the file before anything is allocated: a frame whose pixels are
		// not all in the file is skipped rather than appended with unread pixels.
		const uint64_t pixelStart = kHeaderBytes + header.commentLength;
		// Widened before multiplying: 65535 x 65535 samples of two bytes do not fit in 32 bits.
		const uint64_t pixelBytes = uint64_t(header.width) * header.height * sizeof(uint16_t);
		if (pixelBytes == 0)
		{
			LOG_WARN(kProjectionRawFileLoaderExtraCategory, "loadITEX: " << printable(path, 256) << " holds a frame without pixels");
			return nullptr;
		}
		// With a 100-byte comment and 512 x 512 pixels, the pixels start at 164 and take 524288
		// bytes, so the file needs at least 524452. Extra bytes at the end are accepted and
		// ignored.
		if (streamSize(in) < pixelStart + pixelBytes)
		{
			LOG_WARN(kProjectionRawFileLoaderExtraCategory, "loadITEX: " << printable(path, 256) << " is shorter than its header says (" << header.width << " x "
											 << header.height << " pixels after " << pixelStart << " bytes)");
			return nullptr;
		}
		auto image = std::make_unique<TypedImage<unsigned short>>(int(header.width), int(header.height), 1, 1);
		// The stream still stands just behind the header, so this absolute seek is what skips the
		// comment.
		in.seekg(std::streamoff(pixelStart));
		if (!in.read(static_cast<char*>(image->data()), std::streamsize(pixelBytes)))
		{
			LOG_WARN(kProjectionRawFileLoaderExtraCategory, "loadITEX: " << printable(path, 256) << " could not be read");
			return nullptr;
		}
		return image;
	}
}
