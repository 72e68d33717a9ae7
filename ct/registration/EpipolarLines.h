#pragma once

#include "host/lib/Geometry.h"

#include <Eigen/Core>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	class ConeBeamGeometry;

	/// The two points where a homogeneous 2-D line l (l0·x + l1·y + l2 = 0) crosses the edges of the unit
	/// square [0, 1]², as (x, y, 1), edges tested in the order x = 0, x = 1, y = 0, y = 1 (bounds
	/// included). The first two hits fill the pair; slots without a hit stay empty. A line touching only a
	/// corner gives that corner twice; one through a corner and across the box gives the corner and the
	/// other end.
	std::pair<std::optional<Eigen::Vector3d>, std::optional<Eigen::Vector3d>> intersectLine(const Eigen::Vector3d& line);
	/// The same for the centred box [−width/2, width/2] × [−height/2, height/2], edges tested in the
	/// order x = width/2, x = −width/2, y = height/2, y = −height/2.
	std::pair<std::optional<Eigen::Vector3d>, std::optional<Eigen::Vector3d>> intersectLine(const Eigen::Vector3d& line, double width,
																						   double height);

	/// Epipolar guide lines between the shots of an X-ray set in the legacy geometry.
	namespace EpipolarLines
	{
		/// Entry [s][t]: the segment, on shot t's image plane (world coordinates), of a point placed in shot s.
		using Table = std::vector<std::vector<std::optional<Geometry::LineSegment>>>;

		/// n rows of n empty entries.
		Table emptyTable(int n);
		/// Clears every entry of row `shot` (a row outside the table is ignored).
		void clearRow(Table& table, int shot);
		/// Whether the shots' detector is cylindrical (no straight epipolar lines).
		bool cylindricalDetector(const SharedImageSet& shots);

		/// Fills row `shot` of the table for the point at texture position (u, v) of that shot: entry [shot][j]
		/// becomes the epipolar line in shot j, clipped to the image, or is cleared when the line misses the
		/// image; with a cylindrical detector the whole table is cleared. With the fan-beam flag of the
		/// geometry the line is the image row of the point. Shots outside the table are ignored.
		void update(Table& table, const SharedImageSet& shots, const ConeBeamGeometry& geometry, int shot, const Eigen::Vector2d& texture);
		/// Brings row `shot` up to date with the point now placed in that shot: with a cylindrical detector
		/// the whole table is cleared; a shot outside the table or the set changes nothing; otherwise
		/// `texture` is asked for the point's texture position in the shot (only then, so that it may create
		/// what it looks up) and the row is cleared when it gives none, or filled as by update.
		void refresh(Table& table, const SharedImageSet& shots, const ConeBeamGeometry& geometry, int shot,
					 const std::function<std::optional<Eigen::Vector2d>()>& texture);
	}
}
