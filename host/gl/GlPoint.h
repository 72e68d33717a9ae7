#pragma once

#include "host/gl/GlPointBasedAnnotation.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Ostrelan
{
	/// A point, drawn as a square dot of the point size (pixels), or as a cross-hair: two lines through the
	/// point, six pixels to each side. A dot size of 0 draws no dot (a point that only carries a label).
	class GlPoint : public GlPointBasedAnnotation
	{
	public:
		explicit GlPoint(const Eigen::Vector3d& position = Eigen::Vector3d::Zero(), float size = 5.f);
		int requiredPoints() const override { return 1; }
		/// Makes the point list this one point.
		void setPoint(const Eigen::Vector3d& position) { m_points = {position}; }
		void setPointSize(float size) { m_size = size; }
		float pointSize() const { return m_size; }
		void setDotSize(float size) { m_size = size; }
		void setShowAsCrossHair(bool on) { m_crossHair = on; }
		bool showAsCrossHair() const { return m_crossHair; }
		void draw(const GlView& view) override;
		std::string typeName() const override { return "GlPoint"; }

	private:
		float m_size;
		bool m_crossHair = false;
	};
}
