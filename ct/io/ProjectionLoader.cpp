/*
 * Keeps the candidate formats, the valid-frame mask and the optional append lock for the readers
 * derived from it.
 */
#include "ct/io/ProjectionLoader.h"

#include <algorithm>

namespace Ostrelan::CT
{
	ProjectionLoader::ProjectionLoader(SharedImageSet& target)
		: m_target(target)
	{
	}

	ProjectionLoader::~ProjectionLoader() = default;

	void ProjectionLoader::addFormat(const ImageDescriptor& descriptor) { m_formats.push_back(descriptor); }

	void ProjectionLoader::setFormat(const ImageDescriptor& descriptor) { m_formats.assign(1, descriptor); }

	ImageDescriptor ProjectionLoader::format() const
	{
		// The index can outlive the list it was chosen from, because setFormat shortens the list
		// without resetting it.
		if (m_formatIndex < 0 || m_formatIndex >= int(m_formats.size()))
			return ImageDescriptor();
		return m_formats[size_t(m_formatIndex)];
	}

	bool ProjectionLoader::isValidFrame(int i) const
	{
		if (m_validFrames.empty())
			return true;
		return i >= 0 && size_t(i) < m_validFrames.size() && m_validFrames[size_t(i)];
	}

	// Gives 0 for an empty mask, although isValidFrame then accepts every frame.
	int ProjectionLoader::validFrameCount() const
	{
		return int(std::count(m_validFrames.begin(), m_validFrames.end(), true));
	}

	std::unique_lock<std::mutex> ProjectionLoader::lockForAppend() const
	{
		// Without a mutex the returned lock owns nothing, so callers can hold it either way.
		return m_mutex ? std::unique_lock<std::mutex>(*m_mutex) : std::unique_lock<std::mutex>();
	}
}
