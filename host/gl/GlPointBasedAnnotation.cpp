/*
 * Boxes the annotation's points after applying the object matrix; without points the box stays
 * empty.
 */
#include "host/gl/GlPointBasedAnnotation.h"

#include <Eigen/Geometry>

namespace Ostrelan
{
	Geometry::AlignedBox GlPointBasedAnnotation::bounds() const
	{
		Geometry::AlignedBox box;
		for (const Eigen::Vector3d& p : m_points)
			box.extend((m_matrix * p.homogeneous()).hnormalized());
		return box;
	}
}
