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
		const Eigen::Vector3d& normal() const { return m_normal; }
		Eigen::Vector3d center() const;
		/// Moves the circle, keeping its radius and plane.
		void setCenter(const Eigen::Vector3d& centre);
		/// Changes the radius, keeping centre and plane (a circle of radius 0 keeps its direction).
		void setRadius(double radius);
		/// Puts the circle into the plane of the two axes: the outline starts along the first and turns
		/// towards the second. Axes that are parallel or zero change nothing.
		void setAxes(const Eigen::Vector3d& first, const Eigen::Vector3d& second);
		void draw(const GlView& view) override;
		std::string typeName() const override { return "GlCircle"; }
		/// The points of the drawn outline.
		std::vector<Eigen::Vector3d> outline() const;

	private:
		Eigen::Vector3d m_normal;
		/// The direction from the centre to the outline's start, kept for a radius of 0.
		Eigen::Vector3d m_direction;
	};
}
