/*
 * A two-point annotation: the constructor fills the inherited point list, and draw reads it back.
 */
#pragma once

#include "host/gl/GlPointBasedAnnotation.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Ostrelan
{
	/// A segment between two points.
	class GlLine : public GlPointBasedAnnotation
	{
	public:
		// By default both ends lie at the origin.
		GlLine(const Eigen::Vector3d& from = Eigen::Vector3d::Zero(), const Eigen::Vector3d& to = Eigen::Vector3d::Zero());
		int requiredPoints() const override { return 2; }
		void draw(const GlView& view) override;
		std::string typeName() const override { return "GlLine"; }
	};
}
