#pragma once

#include "host/gl/GlPointBasedAnnotation.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Ostrelan
{
	/// A line through the points in order, closed back to the first when asked.
	class GlPolyLine : public GlPointBasedAnnotation
	{
	public:
		explicit GlPolyLine(const std::vector<Eigen::Vector3d>& points = {}, bool closed = false);
		void setClosed(bool closed) { m_closed = closed; }
		bool closed() const { return m_closed; }
		void draw(const GlView& view) override;
		std::string typeName() const override { return "GlPolyLine"; }

	private:
		bool m_closed;
	};
}
