#pragma once

#include <Eigen/Core>

namespace Ostrelan::CT
{
	/// The frame geometry of a helical raw-data frame, worked out in single precision from the private
	/// floats of its dataset (lengths in mm, angles in radians). Width and height are those of the frame
	/// after its quarter turn, in pixels.
	struct HelicalRawGeometry
	{
		float width = 0.0f;
		float height = 0.0f;
		float transverseSpacing = 0.0f;
		float axialSpacing = 0.0f;
		float tableAngle = 0.0f;          ///< f1: turn of the volume about z
		float tablePosition = 0.0f;       ///< f2: shift of the volume along z
		float sourceIsoDistance = 0.0f;   ///< f3
		float sourceDetDistance = 0.0f;   ///< f4
		float sourceShift = 0.0f;         ///< f6: lateral offset of the source
		float detectorDepthShift = 0.0f;  ///< f7: added to the source–detector distance
		Eigen::Vector2f centre = Eigen::Vector2f::Zero(); ///< detector centre in pixels (cx, cy)
		bool cylindrical = false;

		float detectorWidth() const { return width * transverseSpacing; }
		float detectorHeight() const { return height * axialSpacing; }
		/// The detector centre's offset from the image centre, in mm.
		float centreOffsetX() const { return (centre.x() - width * 0.5f) * transverseSpacing; }
		float centreOffsetY() const { return (centre.y() - height * 0.5f) * axialSpacing; }

		/// The frustum between the source and the detector (flat: shifted by the centre offset).
		Eigen::Matrix4d projection() const;
		/// T(f6, 0, −(f4 + f7)) · R(−z, π/2) · R(−y, π/2) · T(f4 − f3, 0, 0).
		Eigen::Matrix4d modelView() const;
		/// R(z, f1) · T(0, 0, f2).
		Eigen::Matrix4d isoMatrix() const;
	};
}
