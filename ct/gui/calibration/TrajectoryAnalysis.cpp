/*
 * Turns camera poses into source and detector positions, and measures how far each set strays from
 * a circle fitted to it. analyse() runs this in a fixed order: positions first, then deviations(),
 * which also yields the circle's centre, then steps(), which needs that centre. Separate helpers
 * format device parameters as text and compare measured marker positions with nominal ones. No
 * state is kept between calls.
 */
#include "ct/gui/calibration/TrajectoryAnalysis.h"

#include "host/lib/Geometry.h"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <sstream>

namespace Ostrelan::CT::TrajectoryAnalysis
{
	std::vector<Eigen::Vector3d> sourcePositions(const std::vector<Eigen::Matrix3d>& R, const std::vector<Eigen::Vector3d>& t)
	{
		std::vector<Eigen::Vector3d> c;
		// The source is the point the pose maps to the camera's origin, so R · C + t = 0 gives C.
		// The transpose stands in for the inverse, which holds only while R is a pure rotation.
		for (size_t i = 0; i < R.size() && i < t.size(); ++i)
			c.push_back(-R[i].transpose() * t[i]);
		return c;
	}

	std::vector<Eigen::Vector3d> detectorCentres(const Eigen::Matrix3d& K, const std::vector<Eigen::Matrix3d>& R,
		const std::vector<Eigen::Vector3d>& t, int width, int height, double pixelSize)
	{
		std::vector<Eigen::Vector3d> d;
		const Eigen::Vector3d centre(width / 2.0, height / 2.0, 1.0);
		// K(0, 0) is the focal length in pixels: 3500 with a pixel size of 0.2 mm gives 700 mm.
		const double distance = K(0, 0) * pixelSize;
		for (size_t i = 0; i < R.size() && i < t.size(); ++i)
		{
			// Back-projects the image centre to a ray direction in world coordinates, which needs
			// an invertible K. It is normalised so that the distance below counts in millimetres.
			Eigen::Vector3d direction = (K * R[i]).inverse() * centre;
			if (direction.squaredNorm() > 0)
				direction.normalize();
			d.push_back(-R[i].transpose() * t[i] + distance * direction);
		}
		return d;
	}

	namespace
	{
		/// In-plane and out-of-plane distances of the points from their fitted circle; false when the fit fails.
		bool deviations(const std::vector<Eigen::Vector3d>& points, std::vector<double>& inPlane, std::vector<double>& outOfPlane,
			Eigen::Vector3d& centre, double& radius)
		{
			Eigen::Matrix3d rotation;
			double residual = 0.0;
			if (Geometry::fitCircle3D(points, centre, radius, rotation, &residual, false) != 0)
				return false;
			for (const Eigen::Vector3d& p : points)
			{
				// Moves the point into the circle's own frame, with x and y in its plane and z
				// along the normal. For e = (3, 4, 0.5) and radius 4.8 the deviations are 5 - 4.8
				// = 0.2 in the plane and 0.5 out of it.
				const Eigen::Vector3d e = rotation * (p - centre);
				inPlane.push_back(std::sqrt(e[0] * e[0] + e[1] * e[1]) - radius);
				outOfPlane.push_back(e[2]);
			}
			return true;
		}

		// Gives one angle fewer than there are points, and nothing for fewer than two. The angles
		// are unsigned and lie between 0 and 180 degrees, so the direction of turning is not
		// recorded and a turn of 350 degrees reads as 10.
		std::vector<double> steps(const std::vector<Eigen::Vector3d>& points, const Eigen::Vector3d& centre)
		{
			std::vector<double> out;
			for (size_t j = 1; j < points.size(); ++j)
			{
				Eigen::Vector3d u = points[j - 1] - centre, v = points[j] - centre;
				if (u.squaredNorm() > 0)
					u.normalize();
				if (v.squaredNorm() > 0)
					v.normalize();
				// Rounding may push the cosine of equal directions just past 1.
				out.push_back(std::acos(std::clamp(u.dot(v), -1.0, 1.0)) * 180.0 / std::numbers::pi);
			}
			return out;
		}
	}

	std::optional<Deviations> analyse(const Eigen::Matrix3d& K, const std::vector<Eigen::Matrix3d>& R,
		const std::vector<Eigen::Vector3d>& t, int width, int height, double pixelSize)
	{
		// Unequal lists are refused here, because the position functions would silently stop at
		// the shorter one.
		if (R.empty() || R.size() != t.size())
			return std::nullopt;
		Deviations d;
		const std::vector<Eigen::Vector3d> sources = sourcePositions(R, t);
		const std::vector<Eigen::Vector3d> detectors = detectorCentres(K, R, t, width, height, pixelSize);
		if (!deviations(sources, d.sourceInPlane, d.sourceOutOfPlane, d.sourceCentre, d.sourceRadius))
			return std::nullopt;
		if (!deviations(detectors, d.detectorInPlane, d.detectorOutOfPlane, d.detectorCentre, d.detectorRadius))
			return std::nullopt;
		d.sourceSteps = steps(sources, d.sourceCentre);
		d.detectorSteps = steps(detectors, d.detectorCentre);
		return d;
	}

	std::string deviceSummary(const Vision::DeviceParameters& p)
	{
		// A default stream writes floating-point values with six significant digits, so 1234.567
		// appears as 1234.57.
		std::ostringstream s;
		s << "SrcPatDist " << p.sourcePatDistance << "\n"
		  << "SrcDetDist " << p.sourceDetDistance << "\n"
		  << "Tilt " << p.angleTilt << "\n"
		  << "AngleRange " << p.angleRange << "\n"
		  << "DetOffsetX " << p.detOffsetX << "\n"
		  << "DetRotation " << p.detRotation << "\n"
		  << "DetShearX " << p.detShearX << "\n"
		  << "DetShearY " << p.detShearY << "\n"
		  << "AngleStart " << p.angleStart << "\n"
		  << "ReconOffsetX " << p.reconOffsetX << "\n"
		  << "ReconOffsetY " << p.reconOffsetY << "\n"
		  << "ReconOffsetZ " << p.reconOffsetZ << "\n"
		  << "ReconRotX " << p.reconRotX << "\n"
		  << "ReconRotY " << p.reconRotY << "\n";
		return s.str();
	}

	std::pair<double, double> phantomErrors(const std::vector<Eigen::Vector3d>& X, const std::vector<Eigen::Vector3d>& P)
	{
		const size_t m = std::min(X.size(), P.size());
		double absolute = 0.0;
		for (size_t i = 0; i < m; ++i)
			absolute += (X[i] - P[i]).norm();
		absolute = m > 0 ? absolute / double(m) : std::numeric_limits<double>::quiet_NaN();
		double relative = 0.0;
		// Distances within a set do not change when it moves as a whole: if X is P shifted by 1
		// mm, the absolute error is 1 and the relative one 0. Four points give 4 · 3 / 2 = 6
		// pairs.
		for (size_t i = 0; i < m; ++i)
			for (size_t j = i + 1; j < m; ++j)
				relative += std::abs((X[i] - X[j]).norm() - (P[i] - P[j]).norm());
		// Zero pairs (one point) give 0 / 0: not a number, as the comparison has nothing to say.
		const long long pairs = static_cast<long long>(m) * (static_cast<long long>(m) - 1) / 2;
		relative = pairs > 0 ? relative / double(pairs) : std::numeric_limits<double>::quiet_NaN();
		return {absolute, relative};
	}
}
