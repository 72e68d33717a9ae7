/*
 * Changes the descriptor that an image copy holds, by a checked spacing update or an unchecked
 * takeover of another descriptor's spacing and value mapping.
 */
#include "host/lib/Image.h"

namespace Ostrelan
{
	Image::Image(const ImageDescriptor& descriptor)
		: m_descriptor(descriptor)
	{
	}

	bool Image::setSpacing(const Eigen::Vector3d& spacing, bool isMetric)
	{
		return m_descriptor.setSpacing(spacing, isMetric);
	}

	void Image::adoptGeometry(const ImageDescriptor& d)
	{
		m_descriptor.spacing = d.spacing;
		m_descriptor.isMetric = d.isMetric;
		m_descriptor.shift = d.shift;
		m_descriptor.scale = d.scale;
	}
}
