#pragma once

#include "host/gl/GlAnnotation.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Ostrelan
{
	/// An annotation defined by a list of world points.
	class GlPointBasedAnnotation : public GlAnnotation
	{
	public:
		/// The number of points the figure takes (0: any).
		virtual int requiredPoints() const { return 0; }
		void setPoints(const std::vector<Eigen::Vector3d>& points) { m_points = points; }
		const std::vector<Eigen::Vector3d>& points() const { return m_points; }
		Geometry::AlignedBox bounds() const override;
		std::vector<Eigen::Vector3d> recordPoints() const override { return m_points; }

	protected:
		std::vector<Eigen::Vector3d> m_points;
	};
}
