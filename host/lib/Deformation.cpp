#include "host/lib/Deformation.h"

namespace Ostrelan
{
	Eigen::Vector2d Deformation::displacement(const Eigen::Vector2d& point) const
	{
		return displacement(Eigen::Vector3d(point.x(), point.y(), 0.0)).head<2>();
	}

	Eigen::Vector3d Deformation::displacePoint(const Eigen::Vector3d& point) const { return point + displacement(point); }

	std::vector<const SharedImage*> Deformation::supportingImages() const { return {}; }
}
