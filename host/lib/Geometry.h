#pragma once

#include <Eigen/Core>

#include <limits>
#include <random>
#include <variant>
#include <vector>

/// Geometric primitives and fits used by calibration, registration and the geometry display.
namespace Ostrelan::Geometry
{
	/// A straight segment between two world points.
	class LineSegment
	{
	public:
		LineSegment() = default;
		LineSegment(const Eigen::Vector3d& start, const Eigen::Vector3d& end);

		const Eigen::Vector3d& start() const { return m_start; }
		const Eigen::Vector3d& end() const { return m_end; }
		Eigen::Vector3d direction() const { return m_end - m_start; }
		double length() const { return (m_end - m_start).norm(); }

		/// Result of shortestConnectingLine: nothing, a connecting segment, or a single point.
		using Connection = std::variant<std::monostate, LineSegment, Eigen::Vector3d>;

		/// The shortest segment from a point of this segment to a point of other (starting on this one).
		/// A point when the two touch (closer than 1e-9 of their size); nothing when they are parallel
		/// (no unique connection) or not finite.
		Connection shortestConnectingLine(const LineSegment& other) const;

	private:
		Eigen::Vector3d m_start = Eigen::Vector3d::Zero();
		Eigen::Vector3d m_end = Eigen::Vector3d::Zero();
	};

	/// Axis-aligned box; starts empty and grows by the points added.
	class AlignedBox
	{
	public:
		AlignedBox() = default;
		AlignedBox(const Eigen::Vector3d& min, const Eigen::Vector3d& max);

		bool isEmpty() const;
		void extend(const Eigen::Vector3d& point);
		void extend(const AlignedBox& box);
		const Eigen::Vector3d& min() const { return m_min; }
		const Eigen::Vector3d& max() const { return m_max; }
		/// Centre and extent; both zero for an empty box.
		Eigen::Vector3d center() const;
		Eigen::Vector3d extent() const;

	private:
		Eigen::Vector3d m_min = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
		Eigen::Vector3d m_max = Eigen::Vector3d::Constant(-std::numeric_limits<double>::infinity());
	};

	/// Least-squares circle in space. Returns 0 on success, 1 for fewer than 3 points or non-finite
	/// input, 2 for points that span no plane (coincident or collinear). The plane is the best-fitting
	/// one; R is a rotation whose rows are the circle frame's axes, so R·(p − centre) puts the circle in
	/// the x–y plane; its third row is the normal, oriented so that the points run counter-clockwise
	/// about it in list order. error (when given) receives the RMS distance of the points from the
	/// circle. verbose logs the result at debug level. The outputs are untouched on failure.
	int fitCircle3D(const std::vector<Eigen::Vector3d>& points, Eigen::Vector3d& centre, double& radius,
					Eigen::Matrix3d& R, double* error = nullptr, bool verbose = false);

	/// Least-squares (geometric) circle in the plane. fixed (optional, 3 entries) keeps the given centre
	/// x, centre y and radius respectively; the free parameters start from the algebraic fit and are
	/// refined by Gauss–Newton. residual (when given) receives the RMS distance from the circle.
	/// Returns 0 on success, 1 for too few points (fewer than free parameters) or non-finite input,
	/// 2 for a degenerate configuration (collinear points). Outputs are untouched on failure.
	int fitCircle(const std::vector<Eigen::Vector2d>& points, Eigen::Vector2d& centre, double& radius,
				  const bool* fixed = nullptr, double* residual = nullptr, bool verbose = false);

	/// Least-squares (geometric) cylinder: minimises the squared differences between each point's
	/// distance from the axis and the radius. The axis starts from the principal axis of the points (of
	/// the three axes of their scatter, the one whose spread differs most from the other two, so that
	/// short wide and long thin point clouds both start right) and is refined by Levenberg–Marquardt.
	/// point receives the axis point closest to the points' centroid, radius the radius, R a rotation
	/// whose third row is the axis direction (the first two rows span the cross-section), residual
	/// (when given) the RMS of the distance differences. Returns 0 on success, 1 for fewer than 5
	/// points or non-finite input, 2 for points that fix no axis (coincident or collinear) or a fit
	/// that does not converge to finite values. Outputs are untouched on failure.
	int fitCylinder(const std::vector<Eigen::Vector3d>& points, Eigen::Vector3d& point, double& radius,
					Eigen::Matrix3d& R, double* residual = nullptr);

	/// Least-squares plane n·x + d = 0 (|n| = 1) written to plane as (n, d) when given. planarity (when
	/// given) receives a dimensionless measure of how far the points are from lying in one plane:
	/// 100 × the RMS distance of the points from the plane / the RMS spread of the points along the
	/// second (shorter) in-plane axis. 0 for coplanar points; values below 1 mean a set that is flat
	/// for a camera estimate. Returns 0 on success, 1 for fewer than 3 points or non-finite input, 2
	/// for points that span no plane (planarity then untouched).
	int fitPlane(const std::vector<Eigen::Vector3d>& points, Eigen::Vector4d* plane = nullptr,
				 double* planarity = nullptr, bool verbose = false);

	/// Robust line l0·x + l1·y + l2 = 0 (l0² + l1² = 1) through the points: the candidate line through
	/// two of the points with the most points closer than threshold, refined by total least squares over
	/// those inliers. inliers receives their indices in ascending order. Returns the RMS distance of the
	/// inliers. A single point gives the horizontal line through it; no points return −1 and leave line
	/// untouched. Deterministic: every pair is tried up to 300 points, a fixed-seed sample beyond.
	double fitLineRANSAC(const std::vector<Eigen::Vector2d>& points, double line[3], std::vector<int>& inliers,
						 double threshold);

	/// n unit vectors uniformly distributed on the sphere, drawn from the caller's generator.
	std::vector<Eigen::Vector3d> uniformDistributedPointsOnSphere(int n, std::mt19937& generator);
	/// n unit vectors uniformly distributed on the circle, drawn from the caller's generator.
	std::vector<Eigen::Vector2d> uniformDistributedPointsOnCircle(int n, std::mt19937& generator);
}
