/*
 * Turns a text of detector corners and source positions into OpenGL camera matrices for cropped
 * X-ray images. The text is parsed into one shot per image; each shot's corners are then moved
 * inward to the edge of the cropped image, and a camera is computed from the moved corners, the
 * source and the cropped size. The first failure ends the work with a reason.
 */
#include "ct/io/CornerShotGeometry.h"

#include "ct/Legacy/MatrixText.h"

#include "host/lib/ProjectiveGeometry.h"

#include <Eigen/Dense>

#include <cmath>
#include <sstream>

namespace Ostrelan::CT::CornerShotGeometry
{
	namespace
	{
		/// One shot: the outer detector corners and the source.
		struct Shot
		{
			Eigen::Vector3d topRight, topLeft, bottomRight, bottomLeft, source;
		};

		bool parseShots(const std::string& text, size_t count, std::vector<Shot>& shots, std::string& error)
		{
			std::istringstream in(text);
			std::vector<double> v;
			if (!MatrixText::readNumbers(in, v, error))
				return false;
			if (v.size() != 15 * count)
			{
				error = "it holds " + std::to_string(v.size()) + " numbers where " + std::to_string(count) +
						" images need 15 each";
				return false;
			}
			for (double x : v)
				if (!std::isfinite(x))
				{
					error = "it holds a number that is not finite";
					return false;
				}
			// Offsets count numbers, not points: image 1 starts at 15, so its source is read from
			// 27, 28 and 29.
			auto point = [&](size_t at) { return Eigen::Vector3d(v[at], v[at + 1], v[at + 2]); };
			for (size_t i = 0; i < count; ++i)
				shots.push_back({point(15 * i), point(15 * i + 3), point(15 * i + 6), point(15 * i + 9), point(15 * i + 12)});
			return true;
		}

		/// Moves the corners in about their centre: along the detector's width (u, half the mean top and
		/// bottom edge) by fw, across it by fh, so that non-square detectors keep their proportions. False
		/// for corners that span no area.
		bool shrinkCorners(Shot& s, double fw, double fh)
		{
			const Eigen::Vector3d c = (s.topRight + s.topLeft + s.bottomRight + s.bottomLeft) / 4.0;
			// u and v are half edges pointing right and down, so in a rectangular detector the
			// top-right corner is c + u − v.
			const Eigen::Vector3d u = (s.topRight + s.bottomRight - s.topLeft - s.bottomLeft) / 4.0;
			const Eigen::Vector3d v = (s.bottomLeft + s.bottomRight - s.topLeft - s.topRight) / 4.0;
			// The comparison is negated so that a NaN area fails as well as a zero one.
			if (!(u.cross(v).squaredNorm() > 0.0))
				return false;
			Eigen::Matrix<double, 3, 2> axes;
			axes << u, v;
			const auto solver = axes.colPivHouseholderQr();
			for (Eigen::Vector3d* p : {&s.topRight, &s.topLeft, &s.bottomRight, &s.bottomLeft})
			{
				// The least-squares solve splits the offset into its part along u and a remainder,
				// which also holds any deviation from the u-v plane. For a 1000 × 500 image and
				// border 16, fw is 0.968 and fh 0.936, so the top-right corner moves from c + u −
				// v to c + 0.968u − 0.936v.
				const Eigen::Vector3d d = *p - c;
				const double along = solver.solve(d).x();
				*p = c + fw * along * u + fh * (d - along * u);
			}
			return true;
		}

		Eigen::Matrix4d quarterTurnAboutX()
		{
			Eigen::Matrix4d X;
			X << 1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1;
			return X;
		}

		bool shotMatrices(const Shot& s, int width, int height, Eigen::Matrix4d& projection, Eigen::Matrix4d& modelView)
		{
			Eigen::Matrix3d K, R;
			Eigen::Vector3d t;
			// The corners are passed in order around the outline, which differs from their order
			// in the text.
			if (!ProjectiveGeometry::computeProjectionMatrix(s.source, s.topLeft, s.topRight, s.bottomRight, s.bottomLeft, width,
															 height, K, R, t))
				return false;
			ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(K, R, t, width, height, kNear, kFar, projection,
																			  modelView, false);
			// Multiplying on the right applies the turn to world points before the shot's own view
			// transform.
			modelView = modelView * quarterTurnAboutX();
			return projection.allFinite() && modelView.allFinite();
		}
	}

	bool read(const std::string& text, const std::vector<Eigen::Vector2i>& sizes, int border,
			  std::vector<Eigen::Matrix4d>& projections, std::vector<Eigen::Matrix4d>& modelViews, std::string& error)
	{
		std::vector<Shot> shots;
		if (!parseShots(text, sizes.size(), shots, error))
			return false;
		// Results gather in local lists and are moved out at the end, so a failure at a later
		// image leaves the caller's lists unchanged.
		std::vector<Eigen::Matrix4d> P(shots.size()), V(shots.size());
		for (size_t i = 0; i < shots.size(); ++i)
		{
			const int w = sizes[i].x() - 2 * border, h = sizes[i].y() - 2 * border;
			if (w <= 0 || h <= 0)
			{
				error = "image " + std::to_string(i) + " of " + std::to_string(sizes[i].x()) + " x " + std::to_string(sizes[i].y()) +
						" pixels is too small for a crop of " + std::to_string(border) + " pixels at each side";
				return false;
			}
			// The order matters: shrinkCorners changes the shot in place, and the camera must be
			// computed from the moved corners because w and h describe the cropped image.
			if (!shrinkCorners(shots[i], w / double(sizes[i].x()), h / double(sizes[i].y())) || !shotMatrices(shots[i], w, h, P[i], V[i]))
			{
				error = "image " + std::to_string(i) + " gives no camera";
				return false;
			}
		}
		projections = std::move(P);
		modelViews = std::move(V);
		return true;
	}
}
