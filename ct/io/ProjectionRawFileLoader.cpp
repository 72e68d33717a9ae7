/*
 * Turns a folder of headerless image files into frames of the target set. A scan has to come
 * first: it lists the files by name, derives the pixel format from the size of the first one and
 * refuses a folder that mixes known sizes. Its outcome stays in the file list and the format
 * index, both of which are reset when a folder is refused. Loading then walks that list, compares
 * each chosen file's size with the format again and appends the pixels; with an empty list it
 * returns at once.
 */
#include "ct/io/ProjectionRawFileLoader.h"

#include "ct/io/PathText.h"
#include "ct/io/TextSideFile.h"

#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/Platform.h"
#include "host/lib/MemImage.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"

#include <boost/regex.hpp>

#include <algorithm>
#include <fstream>
#include <utility>

namespace Ostrelan::CT
{
	namespace
	{
		constexpr const char* kProjectionRawFileLoaderCategory = "CT.ProjectionRawFileLoader";
		// Case matters: "a.raw" and "a.RAW" match, "a.Raw" and "a.IMG" do not. The second branch
		// has no end anchor, so "raw.00012" matches too.
		constexpr const char* kFramePattern = "(\\.(img|raw|RAW)$)|(raw\\.[0-9]{4})";

		/// Reads the image's bytes from the start of the file straight into its pixels (the size was checked);
		/// false when the file cannot be opened or read.
		bool readFrame(const std::string& path, MemImage& image)
		{
			// Binary mode keeps the pixel bytes from being translated as text. A file that ends
			// early makes `read` fail, so it also gives false.
			std::ifstream in(Platform::widen(path), std::ios::binary);
			return in && in.read(static_cast<char*>(image.data()), std::streamsize(image.byteSize()));
		}
	}

	ProjectionRawFileLoader::ProjectionRawFileLoader(SharedImageSet& target)
		: ProjectionLoader(target)
	{
		// No two of these sizes have the same pixel count, so a file size fits at most one of
		// them: 992 x 672 at two bytes a pixel is 1333248 bytes. A later entry with an equal count
		// would never be chosen, because the first match wins.
		const int sizes[10][2] = {{992, 672}, {496, 336}, {992, 666}, {1009, 682}, {504, 341},
								  {1480, 60}, {1512, 60}, {58, 1504}, {184, 686}, {1516, 1516}};
		for (const auto& size : sizes)
			addFormat(ImageDescriptor(PixelType::UShort, size[0], size[1], 1, 1));
	}

	ProjectionRawFileLoader::~ProjectionRawFileLoader() = default;

	bool ProjectionRawFileLoader::listFrameFiles(const std::string& directory, const std::string& pattern,
												 std::vector<std::string>& files)
	{
		files.clear();
		try
		{
			// Compiled inside the try block because a malformed pattern throws; that ends like a
			// failed folder scan, with an empty list and false.
			const boost::regex expression(pattern, boost::regex::perl);
			for (const auto& path : Filesystem::Directory::scan(Filesystem::Directory(directory), "", 1))
			{
				// Only the file name is matched, so that a folder such as "raw.2024" does not make every file a frame.
				if (boost::regex_search(fileNameOf(path.string()), expression))
					files.push_back(path.string());
			}
		}
		catch (...)
		{
			files.clear();
			return false;
		}
		// Positions in this order are the frame numbers that the mask and the frame skip refer to.
		// The comparison is by bytes, so "f10.raw" comes before "f2.raw" unless the numbers are
		// zero-padded.
		std::sort(files.begin(), files.end());
		return true;
	}

	int ProjectionRawFileLoader::scanDirectory(const std::string& directory)
	{
		std::string reason;
		const int found = scanRawFrames(directory, reason);
		if (found == 0)
			LOG_ERROR(kProjectionRawFileLoaderCategory, reason);
		else
			LOG_INFO(kProjectionRawFileLoaderCategory, "Found " << found << " files to load");
		return found;
	}

	int ProjectionRawFileLoader::scanRawFrames(const std::string& directory, std::string& reason)
	{
		// Reset first, so that a refused folder cannot leave the format of an earlier scan behind.
		m_formatIndex = -1;
		reason.clear();
		const std::string shown = printable(directory, 256);
		if (directory.empty() || !Filesystem::Directory(directory).exists())
		{
			m_files.clear();
			reason = "The folder \"" + shown + "\" does not exist";
			return 0;
		}
		if (!listFrameFiles(directory, kFramePattern, m_files))
		{
			reason = "The folder \"" + shown + "\" could not be listed";
			return 0;
		}
		if (m_files.empty())
		{
			reason = "The folder \"" + shown + "\" holds no frame files (names ending in .raw, .RAW or .img, or holding raw. and four digits)";
			return 0;
		}

		const uint64_t size = Filesystem::File(m_files.front()).size();
		m_formatIndex = formatOfSize(size);
		if (m_formatIndex < 0)
		{
			// The reason quotes the first file, so it is built before the list is cleared.
			reason = "Failed to determine format of input files: the first, \"" + printable(fileNameOf(m_files.front())) +
					 "\", has " + std::to_string(size) + " bytes, which fits no known frame size";
			m_files.clear();
			return 0;
		}
		// A file of another known frame size is a frame of another acquisition, not a damaged one: one set
		// never mixes frame sizes, so such a folder is refused as a whole.
		std::vector<std::pair<int, int>> counts; // format index, files; in the order first met
		for (const std::string& file : m_files)
		{
			// Files of unknown size are not counted, so they do not cause a refusal.
			const int index = formatOfSize(Filesystem::File(file).size());
			if (index < 0)
				continue;
			auto at = std::find_if(counts.begin(), counts.end(), [index](const auto& c) { return c.first == index; });
			if (at == counts.end())
				counts.emplace_back(index, 1);
			else
				++at->second;
		}
		// Three files of 1333248 bytes and one of 333312 give two entries, and the reason lists
		// "992 x 672 pixels (3 files), 496 x 336 pixels (1 file)".
		if (counts.size() > 1)
		{
			std::vector<std::pair<std::pair<int, int>, int>> sizes;
			for (const auto& [index, count] : counts)
				sizes.push_back({{m_formats[size_t(index)].width, m_formats[size_t(index)].height}, count});
			reason = "The folder \"" + shown + "\" mixes frame sizes: " + describeSizes(sizes) +
					 "; load each frame size from a folder of its own";
			m_files.clear();
			m_formatIndex = -1;
			return 0;
		}
		// The number includes files of unknown size, so loading may append fewer frames than this.
		return int(m_files.size());
	}

	std::string ProjectionRawFileLoader::describeSizes(const std::vector<std::pair<std::pair<int, int>, int>>& sizes)
	{
		std::string text;
		for (const auto& [size, count] : sizes)
			text += (text.empty() ? "" : ", ") + std::to_string(size.first) + " x " + std::to_string(size.second) +
					" pixels (" + std::to_string(count) + (count == 1 ? " file)" : " files)");
		return text;
	}

	int ProjectionRawFileLoader::formatOfSize(uint64_t size) const
	{
		// The test for a size above 0 keeps an empty file from matching a descriptor of zero
		// bytes.
		for (size_t i = 0; i < m_formats.size(); ++i)
			if (size > 0 && m_formats[i].byteSize() == size)
				return int(i);
		return -1;
	}

	int ProjectionRawFileLoader::stepCount(int frameSkip) const
	{
		// Rounds up: 10 files with a skip of 2 give 9 / 3 + 1 = 4 steps, for files 0, 3, 6 and 9.
		// It needs a non-empty list and a skip of at least 0, both of which `load` ensures before
		// calling; a skip of -1 would divide by zero.
		return (int(m_files.size()) - 1) / (frameSkip + 1) + 1;
	}

	void ProjectionRawFileLoader::load(int frameSkip)
	{
		if (m_files.empty())
			return;
		frameSkip = std::max(frameSkip, 0);
		const ImageDescriptor descriptor = format();
		const uint64_t expected = descriptor.byteSize();
		if (expected == 0)
		{
			LOG_WARN(kProjectionRawFileLoaderCategory, "No frame format chosen; nothing is loaded");
			return;
		}
		Progress::Task task(m_progress, m_validFrames.empty() ? stepCount(frameSkip) : validFrameCount(), "Loading...");
		const int count = int(m_files.size());
		for (int i = 0; i < count; i += frameSkip + 1)
		{
			const std::string& path = m_files[size_t(i)];
			const bool valid = isValidFrame(i);
			// Checked before any memory is allocated. A file the mask excludes is passed over
			// silently, while one of the wrong size is logged.
			if (!valid || Filesystem::File(path).size() != expected)
			{
				if (valid)
					LOG_WARN(kProjectionRawFileLoaderCategory, "Could not load image " << printable(path, 256) << ". Incorrect file size");
				continue;
			}
			std::unique_ptr<MemImage> image = MemImage::create(descriptor);
			if (!image)
				continue;
			if (!readFrame(path, *image))
			{
				LOG_WARN(kProjectionRawFileLoaderCategory, "Could not load image " << printable(path, 256) << ". Could not open file");
				continue;
			}
			{
				// The file has already been read, so the lock is held only for the append and its
				// record. The record takes the file's index, which differs from the position in
				// the target once files are skipped.
				const auto lock = lockForAppend();
				m_target.add(std::move(image));
				noteLoaded(i);
			}
			task.setCurrentStep(m_target.size());
			if (task.wasCanceled())
				break;
		}
	}
}
