#include "ct/io/ProjectionRawFileLoader.h"

#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/Platform.h"
#include "host/lib/MemImage.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"

#include <boost/regex.hpp>

#include <algorithm>
#include <fstream>

namespace Ostrelan::CT
{
	namespace
	{
		constexpr const char* kCategory = "CT.ProjectionRawFileLoader";
		constexpr const char* kFramePattern = "(\\.(img|raw|RAW)$)|(raw\\.[0-9]{4})";

		/// The last component of a path: the pattern is looked for in the file name only, so that a folder
		/// such as "raw.2024" does not make every file a frame.
		/// Reads the image's bytes from the start of the file straight into its pixels (the size was checked);
		/// false when the file cannot be opened or read.
		bool readFrame(const std::string& path, MemImage& image)
		{
			std::ifstream in(Platform::widen(path), std::ios::binary);
			return in && in.read(static_cast<char*>(image.data()), std::streamsize(image.byteSize()));
		}

		std::string fileNameOf(const std::string& path)
		{
			const size_t slash = path.find_last_of('/');
			return slash == std::string::npos ? path : path.substr(slash + 1);
		}
	}

	ProjectionRawFileLoader::ProjectionRawFileLoader(SharedImageSet& target)
		: ProjectionLoader(target)
	{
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
			const boost::regex expression(pattern, boost::regex::perl);
			for (const auto& path : Filesystem::Directory::scan(Filesystem::Directory(directory), "", 1))
			{
				if (boost::regex_search(fileNameOf(path.string()), expression))
					files.push_back(path.string());
			}
		}
		catch (...)
		{
			files.clear();
			return false;
		}
		std::sort(files.begin(), files.end());
		return true;
	}

	int ProjectionRawFileLoader::scanDirectory(const std::string& directory)
	{
		m_formatIndex = -1;
		if (!listFrameFiles(directory, kFramePattern, m_files) || m_files.empty())
			return 0;

		const uint64_t size = Filesystem::File(m_files.front()).size();
		for (size_t i = 0; i < m_formats.size(); ++i)
		{
			if (size > 0 && m_formats[i].byteSize() == size)
			{
				m_formatIndex = int(i);
				break;
			}
		}
		if (m_formatIndex < 0)
		{
			LOG_ERROR(kCategory, "Failed to determine format of input files");
			m_files.clear();
			return 0;
		}
		LOG_INFO(kCategory, "Found " << m_files.size() << " files to load");
		return int(m_files.size());
	}

	int ProjectionRawFileLoader::stepCount(int frameSkip) const
	{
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
			LOG_WARN(kCategory, "No frame format chosen; nothing is loaded");
			return;
		}
		Progress::Task task(m_progress, m_validFrames.empty() ? stepCount(frameSkip) : validFrameCount(), "Loading...");
		const int count = int(m_files.size());
		for (int i = 0; i < count; i += frameSkip + 1)
		{
			const std::string& path = m_files[size_t(i)];
			const bool valid = isValidFrame(i);
			if (!valid || Filesystem::File(path).size() != expected)
			{
				if (valid)
					LOG_WARN(kCategory, "Could not load image " << path << ". Incorrect file size");
				continue;
			}
			std::unique_ptr<MemImage> image = MemImage::create(descriptor);
			if (!image)
				continue;
			if (!readFrame(path, *image))
			{
				LOG_WARN(kCategory, "Could not load image " << path << ". Could not open file");
				continue;
			}
			{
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
