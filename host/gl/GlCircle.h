#pragma once

#include "host/gl/GlPointBasedAnnotation.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Ostrelan
{
	/// A circle given by its centre and a point on it, in the plane with the given normal; drawn as a
	/// closed line of 64 pieces.
	class GlCircle : public GlPointBasedAnnotation
	{
	public:
		GlCircle(const Eigen::Vector3d& centre = Eigen::Vector3d::Zero(), double radius = 1.0,
			const Eigen::Vector3d& normal = Eigen::Vector3d::UnitZ());
		int requiredPoints() const override { return 2; }
		double radius() const;
		void setNormal(const Eigen::Vector3d& normal) { m_normal = normal; }
		void draw(const GlView& view) override;
		std::string typeName() const override { return "GlCircle"; }
		/// The points of the drawn outline.
		std::vector<Eigen::Vector3d> outline() const;

	private:
		Eigen::Vector3d m_normal;
	};
}
