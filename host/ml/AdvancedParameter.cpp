/*
 * Tries the key as a three-vector, then a two-vector, then a single number; each attempt reads
 * into a local, so a failed one never reaches the caller's value.
 */
#include "host/ml/AdvancedParameter.h"

namespace Ostrelan::ML::detail
{
	bool readVec3OrVec2OrScalar(const Properties& properties, const std::string& key, Eigen::Vector3d& value,
								const Eigen::Vector3d& fallback)
	{
		Eigen::Vector3d v3 = value;
		if (properties.param(key, v3))
		{
			value = v3;
			return true;
		}
		Eigen::Vector2d v2 = value.head<2>();
		if (properties.param(key, v2))
		{
			value = Eigen::Vector3d(v2.x(), v2.y(), fallback.z());
			return true;
		}
		double scalar = 0.0;
		if (properties.param(key, scalar))
		{
			value = Eigen::Vector3d::Constant(scalar);
			return true;
		}
		return false;
	}
}
