#pragma once

#include "host/dicom/Element.h"

#include <Eigen/Core>

namespace Ostrelan::CT
{
	class ConeBeamGeometry;
}

/// The geometry values that the positioning and functional-group modules both write.
namespace Ostrelan::CT::DicomGeometryFields
{
	/// "sourceDetDistance" from the source–detector distance; "sourcePatDistance" from the source–patient
	/// distance, else from the source–isocentre distance. Invalid elements leave their value unchanged.
	void applyDistances(ConeBeamGeometry& geometry, const Dicom::Element<double>& sourceToDetector,
						const Dicom::Element<double>& sourceToPatient, const Dicom::Element<double>& sourceToIsocenter);

	/// The detector size from DICOM's (row spacing, column spacing): "detSizeX" = width × column spacing,
	/// "detSizeY" = height × row spacing (width and height in pixels).
	void applyDetectorSize(ConeBeamGeometry& geometry, const Eigen::Vector2d& spacing, int width, int height);
}
