#pragma once

#include "host/gui/Manipulator.h"

#include <Eigen/Core>

namespace Ostrelan
{
	/// Moves a scene object (a mesh or the object that wraps one) through its matrix. A left press inside
	/// the object's projected bounds (6 pixels of margin) starts a drag (code 2). Mode 0: each move
	/// translates the object by the unprojected pointer offset at the depth of its centre. Mode 1: each
	/// move turns it about its centre by 0.5° per pixel of the drag, about the axis in the screen
	/// plane perpendicular to the drag. Mode 2: nothing. Code 0 per move, 3 at the release.
	class MeshManipulator : public Manipulator
	{
	public:
		explicit MeshManipulator(GlObject* object, int mode = 0);

		/// Degrees per pixel of a rotating drag.
		static constexpr double degreesPerPixel = 0.5;
		bool dragging() const { return m_dragging; }

	protected:
		bool handle(ViewEvent& event) override;

	private:
		bool m_dragging = false;
		Eigen::Vector2d m_pressWindow = Eigen::Vector2d::Zero();
		Eigen::Matrix4d m_startMatrix = Eigen::Matrix4d::Identity();
		Eigen::Vector3d m_centre = Eigen::Vector3d::Zero();
	};
}
