/*
 * Translates names into slots of the legacy parameter array, so that callers need no bare indices.
 * The functions return the stored number as it is, without converting units or signs; slots 9 to
 * 11 have no accessor here.
 */
#pragma once

#include "ct/Legacy/ConeBeamGeometry.h"

/// Named read access to the numbered parameters of the legacy geometry that the cone-beam data model uses.
namespace Ostrelan::CT::LegacyGeometryAccess
{
	inline double sourceDetDistance(const ConeBeamGeometry& g) { return g.m_pars[0]; }
	inline double sourcePatDistance(const ConeBeamGeometry& g) { return g.m_pars[1]; }
	inline double detSizeX(const ConeBeamGeometry& g) { return g.m_pars[2]; }
	inline double detSizeY(const ConeBeamGeometry& g) { return g.m_pars[3]; }
	inline double detOffsetX(const ConeBeamGeometry& g) { return g.m_pars[4]; }
	inline double detRotation(const ConeBeamGeometry& g) { return g.m_pars[5]; }
	inline double detShearX(const ConeBeamGeometry& g) { return g.m_pars[6]; }
	// ParametricGeometryGenerator negates this value when it builds its own shear.
	inline double detShearY(const ConeBeamGeometry& g) { return g.m_pars[7]; }
	inline double reconSize(const ConeBeamGeometry& g) { return g.m_pars[8]; }
	inline double reconRotX(const ConeBeamGeometry& g) { return g.m_pars[12]; }
	inline double reconRotY(const ConeBeamGeometry& g) { return g.m_pars[13]; }
	inline double angleStart(const ConeBeamGeometry& g) { return g.m_pars[14]; }
	inline double angleRange(const ConeBeamGeometry& g) { return g.m_pars[15]; }
	// In degrees: ParametricGeometryGenerator converts it to radians before taking the tangent.
	inline double angleTilt(const ConeBeamGeometry& g) { return g.m_pars[16]; }
}
