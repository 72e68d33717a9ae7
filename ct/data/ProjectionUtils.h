#pragma once

#include "host/imagemath/DeviceStrategy.h"
#include "host/lib/Geometry.h"

#include <Eigen/Core>

#include <vector>

namespace Ostrelan
{
	class Mesh;
	class SharedImageSet;
}

/// Between world space and the detector images of a projection set.
namespace Ostrelan::CT::Utils
{
	/// World points to positions on one frame's detector, in the given coordinate system (world, image,
	/// texture or pixel coordinates of the frame image). The frame's own geometry is used in both modes
	/// (the legacy geometry in legacy mode); flat, cylindrical and fan-beam detectors are modelled. An
	/// empty list when the set is not cone-beam data with geometry for that frame.
	std::vector<Eigen::Vector2d> project(SharedImageSet& set, int frame, std::vector<Eigen::Vector3d> points,
										 ImageMath::CoordinateType type);
	/// Detector positions of one frame to world rays from the source to the detector.
	std::vector<Geometry::LineSegment> backproject(const SharedImageSet& set, int frame, std::vector<Eigen::Vector2d> positions,
												   ImageMath::CoordinateType type);
	/// Renders into every frame's GPU image the length each detector ray travels through the mesh. Needs
	/// the current GL context; without one, or for a frame without geometry, nothing is rendered into
	/// that frame and an error is logged.
	void meshForwardProjection(Mesh& mesh, SharedImageSet& set);
}
