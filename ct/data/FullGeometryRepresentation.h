#pragma once

#include "host/lib/ImageDescriptorWorld.h"

#include <Eigen/Core>

#include <optional>

namespace Ostrelan::CT
{
	class SourceDataComponent;
	class DetectorDataComponent;
}

namespace Ostrelan::CT::GeometryUtils
{
	/// One frame's geometry as a value: the source in detector space, the world-to-detector matrix, the
	/// frame's persistent index and range, and optionally the descriptor of the detector image.
	class FullGeometryRepresentation
	{
	public:
		FullGeometryRepresentation(const Eigen::Vector3d& locationSourceInDetectorSpace,
								   const Eigen::Matrix4d& matrixWorldToDetector,
								   const Eigen::Vector2i& persistentIndexAndRange,
								   std::optional<ImageDescriptorWorld> detectorDescriptor = std::nullopt);
		FullGeometryRepresentation(const SourceDataComponent& source, const DetectorDataComponent& detector,
								   std::optional<ImageDescriptorWorld> detectorDescriptor = std::nullopt);

		Eigen::Vector3d locationSourceInDetectorSpace = Eigen::Vector3d::Zero();
		Eigen::Matrix4d matrixWorldToDetector = Eigen::Matrix4d::Identity();
		Eigen::Vector2i persistentIndexAndRange = Eigen::Vector2i(-1, -1);
		std::optional<ImageDescriptorWorld> detectorDescriptor;
	};
}
