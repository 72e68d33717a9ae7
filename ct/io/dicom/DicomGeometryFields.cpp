/*
 * Writes source distances and detector size into the parameters of a cone-beam geometry, replacing
 * a distance only when a valid element supplies it.
 */
#include "ct/io/dicom/DicomGeometryFields.h"

#include "ct/Legacy/ConeBeamGeometry.h"

namespace Ostrelan::CT::DicomGeometryFields
{
	void applyDistances(ConeBeamGeometry& geometry, const Dicom::Element<double>& sourceToDetector,
						const Dicom::Element<double>& sourceToPatient, const Dicom::Element<double>& sourceToIsocenter)
	{
		auto& pars = geometry.m_pars;
		if (sourceToDetector.isValid())
			pars[ConeBeamGeometry::SourceDetDistance] = sourceToDetector.value();
		if (sourceToPatient.isValid())
			pars[ConeBeamGeometry::SourcePatDistance] = sourceToPatient.value();
		else if (sourceToIsocenter.isValid())
			pars[ConeBeamGeometry::SourcePatDistance] = sourceToIsocenter.value();
	}

	void applyDetectorSize(ConeBeamGeometry& geometry, const Eigen::Vector2d& spacing, int width, int height)
	{
		// The spacing is (row, column), so the indices cross over: 1000 × 500 pixels at (0.2, 0.3)
		// give 300 in X and 100 in Y.
		geometry.m_pars[ConeBeamGeometry::DetSizeX] = width * spacing[1];
		geometry.m_pars[ConeBeamGeometry::DetSizeY] = height * spacing[0];
	}
}
