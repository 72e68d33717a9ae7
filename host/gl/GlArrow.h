#pragma once

#include "host/gl/GlPointBasedAnnotation.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Ostrelan
{
	/// An arrow from the first point to the second, with a head of two strokes a fifth of its length.
	class GlArrow : public GlPointBasedAnnotation
	{
	public:
		GlArrow(const Eigen::Vector3d& from = Eigen::Vector3d::Zero(), const Eigen::Vector3d& to = Eigen::Vector3d::UnitX());
		int requiredPoints() const override { return 2; }
		void draw(const GlView& view) override;
		std::string typeName() const override { return "GlArrow"; }
	};
}
