/*
 * Fills in a fixed two-view fan-beam geometry in which only the detector height depends on the
 * arguments.
 */
#include "ct/Legacy/EOSStandardGeometry.h"

#include "host/lib/Pose.h"

namespace Ostrelan::CT::SpecificProjectionGeometries::EOS
{
	ConeBeamGeometry standardGeometry(int rows, double rowPitch)
	{
		ConeBeamGeometry geometry;
		geometry.m_useFanBeam = true;
		geometry.m_pars[0] = 1300.0;                   // sourceDetDistance
		geometry.m_pars[1] = 952.5;                    // sourcePatDistance
		// The height is the product of both arguments: 1000 rows at a pitch of 0.2 give 200.
		geometry.m_pars[3] = double(rows) * rowPitch;  // detSizeY
		geometry.m_offsets = {Eigen::Vector3d(0.0, -34.5, 0.0), Eigen::Vector3d(-34.5, 0.0, 0.0)};
		geometry.m_angles = {0.0, -90.0};
		geometry.m_projMatrices.clear();
		geometry.m_pars[2] = 448.056;                  // detSizeX
		// The volume is turned half-way round the vertical axis.
		geometry.setIsoMatrix(Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0.0, 0.0, 180.0)));
		return geometry;
	}
}
