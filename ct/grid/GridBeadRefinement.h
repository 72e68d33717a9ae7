#pragma once

#include "ct/grid/GridBasedDistortionCorrectionUtils.h"

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Ostrelan
{
	class SharedImage;
	class SharedImageSet;
}

/// Refinement of bead detections by registering a synthetic bead to the frame, and the lattice nodes that a
/// frame's detections leave empty. Used by the grid distortion correction; free functions without state.
namespace Ostrelan::CT::GridBeadRefinement
{
	using BeadDetection = GridBasedDistortionCorrectionUtils::BeadDetection;

	/// The median radius of one frame's detections: the element n / 2 of the partially sorted radii (for an
	/// even count the upper of the two middle values); 0 for no detections.
	double medianRadius(const std::vector<BeadDetection>& detections);
	/// medianRadius of every frame, in frame order.
	std::vector<double> medianRadii(const std::vector<std::vector<BeadDetection>>& frames);

	/// Pixels per world unit of a frame: √|det| of the upper-left 2 × 2 block of its world-to-pixel matrix.
	double pixelsPerWorldUnit(const Eigen::Matrix4d& worldToPixel);
	/// The bead template's width and height in pixels: 4·⌈k·radius·sizeFactor⌉ with k = pixelsPerWorldUnit;
	/// 0 when that is not a finite positive size.
	int beadTemplateSize(const Eigen::Matrix4d& worldToPixel, double radius, double sizeFactor);

	/// The bead template of a bead of the given world radius for the frame: a one-frame float set of
	/// beadTemplateSize pixels square with half the frame's spacing in x and y (z and placement kept from
	/// the frame's descriptor, matrix to world the identity), holding −√(max(radius² − |p|², 0)) at image
	/// coordinates p (drawn on the GPU, so it needs a current GL context). The sphere thus has the bead's
	/// world radius whatever the frame spacing. Null when the size is 0 or the drawing was refused.
	std::unique_ptr<SharedImageSet> makeBeadTemplate(const SharedImage& frame, double radius, double sizeFactor);

	/// Refines the centres of the detections on the frame: per detection the template is placed at the
	/// centre and moved over the frame by a translation-and-affine correlation registration; the template's
	/// new centre becomes the detection's. radius: the template's bead radius, and when given every
	/// detection's radius becomes it; without it the mean radius of the detections is used. A registration
	/// that fails, gives a centre that is not finite or moves the centre by more than the template's bead
	/// radius keeps the old centre; one debug line (empty category) per call counts such detections.
	/// Order and number of detections stay. An empty list without radius, a radius that is not finite and
	/// positive, or a template that cannot be made: nothing is refined (a given radius is still set).
	/// Returns the number of detections that kept their old centre.
	/// Each registration takes seconds on a large frame: `afterEach`, when given, is called after every
	/// detection and returns true to stop there (a cancel); the detections not reached keep their centre
	/// and are not counted.
	int refineDetections(SharedImage& frame, std::vector<BeadDetection>& detections, double sizeFactor, std::optional<double> radius,
						 const std::function<bool()>& afterEach = {});

	/// The lattice nodes within the detected part of the grid that no detection of the frame claims, as new
	/// detections (unrefined): over the detections with a grid index, every node (x, y) of their bounding box
	/// whose row y and column x both hold detections with minX(row) ≤ x ≤ maxX(row) and minY(column) ≤ y ≤
	/// maxY(column), visited x-major (x outer, y inner, both increasing). Each gets the centre H·(x, y, 1)
	/// divided by its third component, the given radius, score 0, no grid index and withinTolerance false.
	/// No map, or a map that is singular or not finite: an empty list.
	std::vector<BeadDetection> missingDetections(const std::vector<BeadDetection>& detections, const std::optional<Eigen::Matrix3d>& latticeToWorld,
												 double radius);
}
