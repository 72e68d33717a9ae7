/*
 * Decides for each pixel whether its centre lies in a box stored as fractions of the grid, so
 * masks of different sizes share the same corners and differ only in the divisor.
 */
#include "host/lib/BoxMask.h"

#include "host/core/Properties.h"

namespace Ostrelan
{
	// Sizes below 1 are raised to 1, which keeps the division in maskValue defined.
	BoxMask::BoxMask(const Eigen::Vector3i& dimensions)
		: m_dimensions(dimensions.cwiseMax(1))
	{
	}

	uint8_t BoxMask::maskValue(const Eigen::Vector3i& p, const Eigen::Vector4f&) const
	{
		for (int k = 0; k < 3; ++k)
		{
			const double centre = (double(p[k]) + 0.5) / double(m_dimensions[k]);
			// Negating the whole test also rejects a NaN corner. On 4 pixels with corners 0.25 and
			// 0.75, the centres 0.375 and 0.625 pass, while 0.125 and 0.875 fail.
			if (!(centre >= double(m_min[k]) && centre <= double(m_max[k])))
				return 0;
		}
		return 1;
	}

	std::unique_ptr<Mask> BoxMask::resizedMask(const Eigen::Vector3i& dimensions) const
	{
		auto mask = std::make_unique<BoxMask>(dimensions);
		mask->setBox(m_min, m_max);
		return mask;
	}

	void BoxMask::setBox(const Eigen::Vector3f& min, const Eigen::Vector3f& max)
	{
		m_min = min;
		m_max = max;
	}

	void BoxMask::configure(const Properties* properties)
	{
		if (!properties)
			return;
		// Each corner is replaced only when its key was read, so a missing one keeps its current
		// value.
		Eigen::Vector3f v;
		if (properties->param("min", v))
			m_min = v;
		if (properties->param("max", v))
			m_max = v;
	}

	void BoxMask::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		properties->setParam("min", m_min);
		properties->setParam("max", m_max);
	}
}
