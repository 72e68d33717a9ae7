#pragma once

#include "host/core/Signal.h"
#include "host/gl/Gl3DObject.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Ostrelan
{
	/// A box given by its centre, full size and axes (the columns of a rotation, world). 3-D views draw its
	/// twelve edges in the wireframe colour; slice views draw its section with the slice plane in the
	/// cross-section colour. Changing any of these announces `signalChanged`.
	class GlBox : public Gl3DObject
	{
	public:
		GlBox(const Eigen::Vector3d& centre = Eigen::Vector3d::Zero(), const Eigen::Vector3d& size = Eigen::Vector3d::Ones(),
			const Eigen::Matrix3d& axes = Eigen::Matrix3d::Identity());
		void setCentre(const Eigen::Vector3d& centre);
		void setSize(const Eigen::Vector3d& size);
		void setAxes(const Eigen::Matrix3d& axes);
		void setWireframeColor(const Eigen::Vector4f& colour);
		void setCrossSectionColor(const Eigen::Vector4f& colour);
		const Eigen::Vector3d& centre() const { return m_centre; }
		const Eigen::Vector3d& size() const { return m_size; }
		const Eigen::Matrix3d& axes() const { return m_axes; }
		const Eigen::Vector4f& wireframeColor() const { return m_wireframe; }
		const Eigen::Vector4f& crossSectionColor() const { return m_crossSection; }
		/// The eight corners (bit 0: +x half, bit 1: +y, bit 2: +z).
		std::vector<Eigen::Vector3d> corners() const;
		/// The corners of the section with the plane z = 0 of the pose (in world), in order round the section.
		std::vector<Eigen::Vector3d> crossSection(const Eigen::Matrix4d& slicePose) const;

		void draw(const GlView& view) override;
		Geometry::AlignedBox bounds() const override;
		std::string typeName() const override { return "GlBox"; }
		Eigen::Vector4f recordColour() const override { return m_wireframe; }
		std::vector<Eigen::Vector3d> recordPoints() const override { return corners(); }

		Signal<> signalChanged;

	private:
		Eigen::Vector3d m_centre;
		Eigen::Vector3d m_size;
		Eigen::Matrix3d m_axes;
		Eigen::Vector4f m_wireframe = Eigen::Vector4f(0.2f, 0.8f, 1.f, 1.f);
		Eigen::Vector4f m_crossSection = Eigen::Vector4f(1.f, 0.6f, 0.f, 1.f);
	};
}
