/*
 * Sharpens bead centres by registering a drawn bead template to the frame at each detection, and
 * proposes detections for empty lattice nodes within the detected grid. One template is drawn per
 * refinement run and moved from bead to bead through its world matrix, from which the refined
 * centre is read back. Filling the gaps works on lattice indices, so these must have been assigned
 * before; it returns new entries and leaves the given list alone.
 */
#include "ct/grid/GridBeadRefinement.h"

#include "ct/imagemath/GridCorrectionExpressions.h"
#include "host/core/Log.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "host/reg/ImageRegistration.h"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>

namespace Ostrelan::CT::GridBeadRefinement
{
	// Selects from a copy of the radii, as the selection reorders them. An even count gives the
	// upper middle value (1, 2, 3, 4 gives 3), an empty list 0.
	double medianRadius(const std::vector<BeadDetection>& detections)
	{
		if (detections.empty())
			return 0.0;
		std::vector<double> radii;
		radii.reserve(detections.size());
		for (const BeadDetection& d : detections)
			radii.push_back(d.radius);
		const auto middle = radii.begin() + std::ptrdiff_t(radii.size() / 2);
		std::nth_element(radii.begin(), middle, radii.end());
		return *middle;
	}

	// A frame without detections still gets its entry, 0, so that indices match those of `frames`.
	std::vector<double> medianRadii(const std::vector<std::vector<BeadDetection>>& frames)
	{
		std::vector<double> medians;
		medians.reserve(frames.size());
		for (const auto& frame : frames)
			medians.push_back(medianRadius(frame));
		return medians;
	}

	// The root of the area ratio, hence the geometric mean of the two axes: 2 and 8 pixels per
	// unit give 4.
	double pixelsPerWorldUnit(const Eigen::Matrix4d& worldToPixel)
	{
		// |det|: a mirrored placement has the same pixel size.
		return std::sqrt(std::abs(worldToPixel.topLeftCorner<2, 2>().determinant()));
	}

	// Side length in template pixels, which are half as wide as the frame's. With 2 pixels per
	// unit, radius 3 and factor 1.5, half is 9 and the side 36, covering 18 frame pixels or 9
	// units, that is 2 · radius · sizeFactor. 0 means that no template can be made.
	int beadTemplateSize(const Eigen::Matrix4d& worldToPixel, double radius, double sizeFactor)
	{
		const double half = std::ceil(pixelsPerWorldUnit(worldToPixel) * radius * sizeFactor);
		// Tested before the cast, since converting NaN or a value too large for int is undefined.
		// The side stays within 4 to 16384.
		if (!std::isfinite(half) || half < 1.0 || half > 4096.0)
			return 0;
		return 4 * int(half);
	}

	// Null when the size is out of range or the drawing fails; the caller owns the set.
	std::unique_ptr<SharedImageSet> makeBeadTemplate(const SharedImage& frame, double radius, double sizeFactor)
	{
		const int u = beadTemplateSize(frame.worldToPixelMatrix(), radius, sizeFactor);
		if (u == 0)
			return nullptr;
		const Eigen::Vector3d spacing = frame.spacing();
		ImageDescriptor d(PixelType::Float, u, u, 1, 1);
		// Half the frame's spacing before drawing: the template's image coordinates are then world units and
		// the sphere has the bead's radius.
		d.setSpacing(0.5 * spacing.x(), 0.5 * spacing.y(), spacing.z(), true);
		auto set = std::make_unique<SharedImageSet>(std::unique_ptr<MemImage>(TypedImage<float>::create(d)));
		if (!GridCorrectionExpressions::renderBeadTemplate(*set, radius))
			return nullptr;
		return set;
	}

	// Returns how many centres were left as they were after a registration; 0 also when none was
	// run.
	int refineDetections(SharedImage& frame, std::vector<BeadDetection>& detections, double sizeFactor, std::optional<double> radius,
						 const std::function<bool()>& afterEach)
	{
		// Without detections there is no mean radius (NaN) and so no template size.
		if (detections.empty())
			return 0;
		double r = 0.0;
		if (radius)
			r = *radius;
		else
		{
			for (const BeadDetection& d : detections)
				r += d.radius;
			r /= double(detections.size());
		}
		// Done before the checks below, so a given radius is stored even if no refinement follows.
		if (radius)
			for (BeadDetection& d : detections)
				d.radius = *radius;
		if (!std::isfinite(r) || r <= 0.0)
			return 0;

		auto templ = makeBeadTemplate(frame, r, sizeFactor);
		if (!templ)
		{
			Log::log(Log::DEBUG, "", "No bead template for radius " + std::to_string(r) + "; detections not refined", "", -1);
			return 0;
		}
		// Owned by `templ`, which has to outlive the loop.
		SharedImage* moving = templ->get(0);
		// The frame is shared with the registration, not copied.
		SharedImageSet fixed(std::shared_ptr<SharedImage>(&frame, [](SharedImage*) {}));
		ImageRegistration registration(&fixed, templ.get(), 0, true);
		registration.parametric()->setAffine(true);
		registration.parametric()->setSimilarityMeasure(2);

		int kept = 0;
		for (BeadDetection& d : detections)
		{
			// Starts each bead from a pure translation; otherwise the affine deformation found for
			// the previous bead would carry over.
			Eigen::Matrix4d placement = Eigen::Matrix4d::Identity();
			placement(0, 3) = d.center.x();
			placement(1, 3) = d.center.y();
			moving->setMatrixToWorld(placement);
			registration.compute();
			const Eigen::Vector2d centre = moving->matrixToWorld().block<2, 1>(0, 3);
			// A shift beyond one bead radius counts as a failure: with r = 3, a move by (2, 2),
			// about 2.83, is taken and one by (3, 1), about 3.16, is not.
			if (registration.status() != 0 || !centre.allFinite() || (centre - d.center).norm() > r)
				++kept;
			else
				d.center = centre;
			// Called once the bead is settled; returning true ends the run, and beads not reached
			// keep their centres without being counted.
			if (afterEach && afterEach())
				break;
		}
		if (kept > 0)
			Log::log(Log::DEBUG, "", std::to_string(kept) + " of " + std::to_string(detections.size()) +
										 " bead detections kept their centre: the refinement failed or moved them too far", "", -1);
		return kept;
	}

	std::vector<BeadDetection> missingDetections(const std::vector<BeadDetection>& detections, const std::optional<Eigen::Matrix3d>& latticeToWorld,
												 double radius)
	{
		std::vector<BeadDetection> added;
		if (!latticeToWorld || !latticeToWorld->allFinite() || latticeToWorld->determinant() == 0.0)
			return added;
		const Eigen::Matrix3d& H = *latticeToWorld;

		std::set<std::pair<int, int>> taken;
		std::map<int, std::pair<int, int>> rowSpan, columnSpan; // row y → (min x, max x); column x → (min y, max y)
		int minX = 0, maxX = -1, minY = 0, maxY = -1;
		// The first indexed detection sets the bounds. Starting from 0 would stretch a grid at x =
		// 5 … 8 down to 0.
		bool any = false;
		for (const BeadDetection& d : detections)
		{
			if (!d.gridIndex)
				continue;
			const int x = d.gridIndex->x(), y = d.gridIndex->y();
			taken.insert({x, y});
			if (!any)
			{
				minX = maxX = x;
				minY = maxY = y;
				any = true;
			}
			minX = std::min(minX, x);
			maxX = std::max(maxX, x);
			minY = std::min(minY, y);
			maxY = std::max(maxY, y);
			auto [row, newRow] = rowSpan.try_emplace(y, x, x);
			if (!newRow)
				row->second = {std::min(row->second.first, x), std::max(row->second.second, x)};
			auto [column, newColumn] = columnSpan.try_emplace(x, y, y);
			if (!newColumn)
				column->second = {std::min(column->second.first, y), std::max(column->second.second, y)};
		}
		if (!any)
			return added;

		// Walks the bounding box by x, then y, which is also the order of the result.
		for (int x = minX; x <= maxX; ++x)
			for (int y = minY; y <= maxY; ++y)
			{
				if (taken.count({x, y}))
					continue;
				const auto row = rowSpan.find(y);
				const auto column = columnSpan.find(x);
				if (row == rowSpan.end() || column == columnSpan.end())
					continue;
				// The node must lie between detections both in its row and in its column, so
				// nothing is extrapolated. With (0, 0), (1, 0) and (0, 1) present, (1, 1) is left
				// out because row 1 ends at x = 0.
				if (x < row->second.first || x > row->second.second || y < column->second.first || y > column->second.second)
					continue;
				const Eigen::Vector3d p = H * Eigen::Vector3d(x, y, 1.0);
				BeadDetection d;
				// Divides by the homogeneous coordinate, as the map may be projective: (6, 4, 2)
				// becomes (3, 2).
				d.center = p.head<2>() / p.z();
				d.radius = radius;
				d.withinTolerance = false;
				// Stays empty although the node is known here, as for a detector's bead. With
				// score 0 the entry loses its node to any detection of positive score.
				d.gridIndex.reset();
				d.score = 0.0;
				added.push_back(d);
			}
		return added;
	}
}
