#pragma once

#include "host/gui/Manipulator.h"

#include <Eigen/Core>

namespace Ostrelan
{
	/// Moves a scene object (a mesh or the object that wraps one) through its matrix. A left press inside
	/// the object's projected bounds (6 pixels of margin) starts a drag (`DragStarted`). Mode `Translate`:
	/// each move translates the object by the unprojected pointer offset at the depth of its centre. Mode
	/// `Rotate`: each move turns it about its centre by 0.5° per pixel of the drag, about the axis in the
	/// screen plane perpendicular to the drag. Mode `Off`: nothing. `Changed` per move, `DragFinished` at
	/// the release.
	class MeshManipulator : public Manipulator
	{
	public:
		/// Its meaning of the modes `Edit` and `Place`.
		static constexpr int Translate = Edit;
		static constexpr int Rotate = Place;

		explicit MeshManipulator(GlObject* object, int mode = Translate);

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
