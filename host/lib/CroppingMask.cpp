/*
 * Decides for each pixel whether it lies in a box set by border widths, optionally with rounded
 * corners. maskValue asks insideBox, which tests the plain box first and then adds up the corner
 * distances that roundedAxis supplies per axis. Nothing is cached, so a changed border or
 * roundness counts from the next query on.
 */
#include "host/lib/CroppingMask.h"

#include "host/lib/SharedImage.h"

#include <algorithm>
#include <cmath>

namespace Ostrelan
{
	CroppingMask::CroppingMask(const Eigen::Vector3i& dimensions)
		: m_dimensions(dimensions)
	{
	}

	void CroppingMask::setBorder(const Eigen::Vector3i& lower, const Eigen::Vector3i& upper)
	{
		m_lower = lower.cwiseMax(0);
		m_upper = upper.cwiseMax(0);
	}

	void CroppingMask::setRoundness(int percent) { m_roundness = std::clamp(percent, 0, 100); }

	uint8_t CroppingMask::maskValue(const Eigen::Vector3i& p, const Eigen::Vector4f&) const
	{
		const uint8_t inside = insideBox(p) ? 1 : 0;
		return m_inverted ? 1 - inside : inside;
	}

	bool CroppingMask::insideBox(const Eigen::Vector3i& p) const
	{
		for (int k = 0; k < 3; ++k)
			if (p[k] < m_lower[k] || p[k] >= m_dimensions[k] - m_upper[k])
				return false;
		const int rounded = roundedAxisCount();
		double sum = 0.0;
		for (int k = 0; k < rounded; ++k)
		{
			const RoundedAxis a = roundedAxis(k);
			if (a.radius <= 0.0)
				continue;
			// Distance past the flat middle part, as a fraction of the radius; pixels within inner
			// add 0, so only corners can push the sum above 1.
			const double d = std::max(std::abs(p[k] - a.centre) - a.inner, 0.0) / a.radius;
			sum += d * d;
		}
		return sum <= 1.0;
	}

	int CroppingMask::roundedAxisCount() const
	{
		if (m_roundness == 0)
			return 0;
		return m_roundnessDims == 0 ? 2 : 3;
	}

	CroppingMask::RoundedAxis CroppingMask::roundedAxis(int k) const
	{
		// Continuous box spanned by the kept pixels (pixel centres at integers).
		const double lo = m_lower[k] - 0.5;
		// Ten pixels with borders 2 and 3 keep pixels 2 to 6: lo 1.5, hi 6.5, centre 4, half 2.5.
		// Roundness 40 then gives radius 1 and inner 1.5.
		const double hi = m_dimensions[k] - m_upper[k] - 0.5;
		const double half = 0.5 * (hi - lo);
		RoundedAxis a;
		a.centre = 0.5 * (lo + hi);
		a.radius = half * m_roundness / 100.0;
		a.inner = half - a.radius;
		return a;
	}

	bool CroppingMask::isCompatible(const SharedImage* image) const
	{
		return image && image->dimensions() == m_dimensions;
	}

	std::unique_ptr<Mask> CroppingMask::resizedMask(const Eigen::Vector3i& dimensions) const
	{
		auto result = std::make_unique<CroppingMask>(dimensions);
		// The border keeps its share of each axis.
		Eigen::Vector3i lower, upper;
		for (int k = 0; k < 3; ++k)
		{
			// Halving an axis from 100 to 50 turns a border of 5 into 2.5, which rounds to 3.
			const double f = m_dimensions[k] > 0 ? double(dimensions[k]) / m_dimensions[k] : 1.0;
			lower[k] = int(std::lround(m_lower[k] * f));
			upper[k] = int(std::lround(m_upper[k] * f));
		}
		result->setBorder(lower, upper);
		result->m_roundness = m_roundness;
		result->m_roundnessDims = m_roundnessDims;
		result->m_inverted = m_inverted;
		return result;
	}
}
