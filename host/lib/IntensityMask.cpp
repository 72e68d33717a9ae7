/*
 * Yields 1 for a first channel strictly above the threshold, otherwise 0; position plays no part,
 * so resizing just copies the settings.
 */
#include "host/lib/IntensityMask.h"

namespace Ostrelan
{
	IntensityMask::IntensityMask(Image::Type type, float threshold)
		: m_type(type)
		, m_threshold(threshold)
	{
	}

	uint8_t IntensityMask::maskValue(const Eigen::Vector3i&, const Eigen::Vector4f& value) const
	{
		return value[0] > m_threshold ? 1 : 0;
	}

	std::unique_ptr<Mask> IntensityMask::resizedMask(const Eigen::Vector3i&) const
	{
		return std::make_unique<IntensityMask>(m_type, m_threshold);
	}
}
