/*
 * Announces an object's destruction and derives its bounding sphere from bounds().
 */
#include "host/gl/GlObject.h"



namespace Ostrelan
{
	GlObject::GlObject() = default;
	GlObject::~GlObject()
	{
		signalObjectDeleted.emitSignal();
	}

	std::pair<Eigen::Vector3d, double> GlObject::boundsSpherical() const
	{
		const Geometry::AlignedBox box = bounds();
		if (box.isEmpty())
			return {Eigen::Vector3d::Zero(), 0.0};
		// Half the diagonal: a 2 by 2 by 1 box gives radius 1.5.
		return {box.center(), box.extent().norm() / 2.0};
	}
}
