#pragma once

#include "host/gui/Manipulator.h"

#include <Eigen/Core>

namespace Ostrelan
{
	class GlBox;

	/// Drags a box: handle 0 is its centre, handles 1-6 the centres of its faces (+x, −x, +y, −y, +z, −z
	/// of its axes). A left press within 6 pixels of a handle starts a drag (code 2); each move shifts the
	/// centre by the unprojected pointer offset at the centre's depth (one `setCentre`, so one change signal
	/// of the box), or moves the grabbed face along its axis while the opposite face stays (code 0 each);
	/// the release ends it (code 3). With `setAdjustToViewAxis(true)` the box takes the axes of the view
	/// (the camera's x, y and z in world) whenever a drag starts; otherwise it keeps the default orientation.
	class BoxAnnotationManipulator : public Manipulator
	{
	public:
		explicit BoxAnnotationManipulator(GlBox* box);

		void setAdjustToViewAxis(bool adjust) { m_adjust = adjust; }
		bool adjustToViewAxis() const { return m_adjust; }
		/// The axes of the box when it does not follow the view: the columns are normalised and given to the
		/// box at once (a matrix with a zero column is refused).
		void setDefaultOrientation(const Eigen::Matrix3d& orientation);
		const Eigen::Matrix3d& defaultOrientation() const { return m_default; }
		/// The handle being dragged (-1: none).
		int draggedHandle() const { return m_handle; }
		void draw(const GlView& view) override;

	protected:
		bool handle(ViewEvent& event) override;

	private:
		GlBox* box() const;
		std::vector<Eigen::Vector3d> handles() const;

		bool m_adjust = true;
		Eigen::Matrix3d m_default = Eigen::Matrix3d::Identity();
		int m_handle = -1;
		Eigen::Vector2d m_pressWindow = Eigen::Vector2d::Zero();
		Eigen::Vector3d m_startCentre = Eigen::Vector3d::Zero();
		Eigen::Vector3d m_startSize = Eigen::Vector3d::Zero();
		Eigen::Vector3d m_startHandle = Eigen::Vector3d::Zero();
	};
}
