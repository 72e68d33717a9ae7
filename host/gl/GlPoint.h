#pragma once

#include "host/gl/GlPointBasedAnnotation.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Ostrelan
{
	/// A point, drawn as a square dot of the point size (pixels).
	class GlPoint : public GlPointBasedAnnotation
	{
	public:
		explicit GlPoint(const Eigen::Vector3d& position = Eigen::Vector3d::Zero(), float size = 5.f);
		int requiredPoints() const override { return 1; }
		/// Makes the point list this one point.
		void setPoint(const Eigen::Vector3d& position) { m_points = {position}; }
		void setPointSize(float size) { m_size = size; }
		float pointSize() const { return m_size; }
		void draw(const GlView& view) override;
		std::string typeName() const override { return "GlPoint"; }

	private:
		float m_size;
	};
}
