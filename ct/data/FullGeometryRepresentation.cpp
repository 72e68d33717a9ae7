/*
 * Builds the value that holds one frame's geometry, either from plain vectors and matrices or by
 * reading the same three parts out of a source and a detector component. The component form
 * delegates to the plain one, so the members are filled in one place.
 */
#include "ct/data/FullGeometryRepresentation.h"

#include "ct/data/DetectorDataComponent.h"
#include "ct/data/SourceDataComponent.h"

namespace Ostrelan::CT::GeometryUtils
{
	FullGeometryRepresentation::FullGeometryRepresentation(const Eigen::Vector3d& locationSource,
														   const Eigen::Matrix4d& worldToDetector,
														   const Eigen::Vector2i& indexAndRange,
														   std::optional<ImageDescriptorWorld> descriptor)
		: locationSourceInDetectorSpace(locationSource)
		, matrixWorldToDetector(worldToDetector)
		, persistentIndexAndRange(indexAndRange)
		, detectorDescriptor(std::move(descriptor))
	{
	}

	// The values are copied out, so later changes of the components do not reach this object.
	FullGeometryRepresentation::FullGeometryRepresentation(const SourceDataComponent& source,
														   const DetectorDataComponent& detector,
														   std::optional<ImageDescriptorWorld> descriptor)
		: FullGeometryRepresentation(source.p_locationSourceInDetectorSpace.value(),
									 detector.p_matrixWorldToDetector.value(),
									 detector.p_persistentIndexAndRange.value(), std::move(descriptor))
	{
	}
}
