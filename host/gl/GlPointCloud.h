#pragma once

#include "host/gl/Gl3DObject.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Ostrelan
{
	class PointCloud;

	/// The points of a point cloud (borrowed) as dots of the point size. `owned` is kept for callers that
	/// hand over the cloud's lifetime elsewhere; the object never deletes it.
	class GlPointCloud : public Gl3DObject
	{
	public:
		explicit GlPointCloud(const PointCloud* cloud, bool owned = false);
		void setPointSize(float size) { m_size = size; }
		float pointSize() const { return m_size; }
		void setColor(const Eigen::Vector4f& colour) { m_colour = colour; }
		void setShowIn2D(bool on) { m_showIn2D = on; }
		bool showIn2D() const { return m_showIn2D; }
		void draw(const GlView& view) override;
		Geometry::AlignedBox bounds() const override;
		std::string typeName() const override { return "GlPointCloud"; }
		Eigen::Vector4f recordColour() const override { return m_colour; }
		std::vector<Eigen::Vector3d> recordPoints() const override;

	private:
		const PointCloud* m_cloud;
		float m_size = 3.f;
		Eigen::Vector4f m_colour = Eigen::Vector4f(1.f, 0.3f, 0.3f, 1.f);
		bool m_showIn2D = false;
	};
}
