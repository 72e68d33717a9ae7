#pragma once

#include "host/core/Configurable.h"
#include "host/lib/Geometry.h"

#include <Eigen/Core>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Ostrelan
{
	class GlView;

	/// A scene object that views draw: an annotation, a box, a mesh, a point cloud, or an object of a
	/// plug-in. Views borrow their objects; whoever made an object owns it and takes it out of every view
	/// before it goes. Objects draw on the GUI thread with the host's context current, into the view's
	/// bound framebuffer with the view's `GL::ViewState`; every draw leaves the GL state as it found it.
	class GlObject : public Configurable
	{
	public:
		GlObject();
		~GlObject() override;
		/// Announced by the destructor, before anything of the object is gone (manipulators let go of it).
		Signal<> signalObjectDeleted;
		GlObject(const GlObject&) = delete;
		GlObject& operator=(const GlObject&) = delete;

		/// Draws the object into the view (only called while visible).
		virtual void draw(const GlView& view) = 0;
		/// World-space bounds (empty when the object has no extent).
		virtual Geometry::AlignedBox bounds() const { return {}; }
		/// Centre and radius of a sphere around the bounds (radius 0 for empty bounds).
		virtual std::pair<Eigen::Vector3d, double> boundsSpherical() const;
		/// Object-to-world transform applied by the object's draw.
		virtual void setMatrix(const Eigen::Matrix4d& matrix) { m_matrix = matrix; }
		virtual Eigen::Matrix4d matrix() const { return m_matrix; }
		virtual void setVisible(bool visible) { m_visible = visible; }
		virtual bool visible() const { return m_visible; }
		/// Shown even where views hide objects of other data (kept for callers; views draw it like any).
		virtual void setAlwaysVisible(bool always) { m_alwaysVisible = always; }
		virtual bool alwaysVisible() const { return m_alwaysVisible; }
		virtual std::string typeName() const = 0;

		/// Views draw their objects sorted by this number, ascending; equal numbers keep the order of adding.
		int renderingOrder() const { return m_renderingOrder; }
		void setRenderingOrder(int order) { m_renderingOrder = order; }
		/// A 32-bit field of bits that callers may set to mark their objects (plug-in visualisations set
		/// it to 1); views do not interpret it.
		std::uint32_t flags() const { return m_flags; }
		void setFlags(std::uint32_t flags) { m_flags = flags; }
		/// Set while an object draws into a 2-D (projection) view through another object's camera; the
		/// object then draws as it would in a slice view.
		bool drawingIn2D() const { return m_drawingIn2D; }
		void setDrawingIn2D(bool on) { m_drawingIn2D = on; }

		/// The colour the object draws with (RGBA), for the scene record; objects without one give white.
		virtual Eigen::Vector4f recordColour() const { return Eigen::Vector4f::Ones(); }
		/// The defining points, for the scene record.
		virtual std::vector<Eigen::Vector3d> recordPoints() const { return {}; }

	protected:
		Eigen::Matrix4d m_matrix = Eigen::Matrix4d::Identity();

	private:
		bool m_visible = true;
		bool m_alwaysVisible = false;
		int m_renderingOrder = 0;
		std::uint32_t m_flags = 0;
		bool m_drawingIn2D = false;
	};
}
