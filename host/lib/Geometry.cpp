/*
 * Computes the shortest connection of two segments, maintains axis-aligned boxes, fits circles,
 * planes and lines to points, and draws random directions. The circle and plane fits return 0 on
 * success, 1 for too few or non-finite points and 2 for a degenerate arrangement, and write their
 * results only on success. The 3-D circle fit reduces to the planar one: it finds the plane from
 * the principal axes of the scatter, projects the points, fits there and transforms back. The line
 * fit searches for the largest set of inliers and then refines the line on that set.
 */
#include "host/lib/Geometry.h"

#include "host/core/Log.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Ostrelan::Geometry
{
	LineSegment::LineSegment(const Eigen::Vector3d& start, const Eigen::Vector3d& end)
		: m_start(start)
		, m_end(end)
	{
	}

	// Yields one of three results: nothing for non-finite or parallel input, a point where the
	// segments touch, or a segment running from this one to the other. For (0,0,0)–(2,0,0) and
	// (3,1,0)–(3,3,0), s is first 1.5 and clamps to 1, u comes out as -0.5 and clamps to 0, and
	// the result runs from (2,0,0) to (3,1,0).
	LineSegment::Connection LineSegment::shortestConnectingLine(const LineSegment& other) const
	{
		// Closest points of two segments: minimise |(p1 + s·d1) − (p2 + u·d2)| over s, u ∈ [0, 1].
		const Eigen::Vector3d d1 = direction(), d2 = other.direction(), r = m_start - other.m_start;
		if (!d1.allFinite() || !d2.allFinite() || !r.allFinite())
			return std::monostate{};
		const double a = d1.squaredNorm(), e = d2.squaredNorm(), f = d2.dot(r);
		const double size = std::max({std::sqrt(a), std::sqrt(e), r.norm()});
		// Relative to the size of the configuration, so the test does not depend on the unit: a
		// segment shorter than about 1e-9 of the size counts as a point. This also keeps the
		// divisions by a and e away from zero.
		const double eps = 1e-18 * (size * size + 1e-300);
		double s = 0.0, u = 0.0;
		if (a <= eps && e <= eps)
		{
			// Both segments are points.
		}
		else if (a <= eps)
			u = std::clamp(f / e, 0.0, 1.0);
		else
		{
			const double c = d1.dot(r);
			if (e <= eps)
				s = std::clamp(-c / a, 0.0, 1.0);
			else
			{
				const double b = d1.dot(d2);
				const double denom = a * e - b * b;
				// Parallel segments have no unique shortest connection.
				if (denom <= 1e-12 * a * e)
					return std::monostate{};
				s = std::clamp((b * f - c * e) / denom, 0.0, 1.0);
				// The best u for the s already clamped. If u then leaves [0, 1], it is set to that
				// end and s has to be computed again for the fixed end point.
				u = (b * s + f) / e;
				if (u < 0.0)
				{
					u = 0.0;
					s = std::clamp(-c / a, 0.0, 1.0);
				}
				else if (u > 1.0)
				{
					u = 1.0;
					s = std::clamp((b - c) / a, 0.0, 1.0);
				}
			}
		}
		const Eigen::Vector3d p = m_start + s * d1;
		const Eigen::Vector3d q = other.m_start + u * d2;
		// Within this relative tolerance the segments count as intersecting, and the midpoint
		// evens out the rounding of both sides.
		if ((p - q).norm() <= 1e-9 * std::max(size, 1e-300))
			return Eigen::Vector3d(0.5 * (p + q));
		return LineSegment(p, q);
	}

	AlignedBox::AlignedBox(const Eigen::Vector3d& min, const Eigen::Vector3d& max)
		: m_min(min)
		, m_max(max)
	{
	}

	bool AlignedBox::isEmpty() const
	{
		// One inverted axis is enough. Equal bounds are not empty, so a box around a single point
		// counts as a box with extent zero.
		return (m_min.array() > m_max.array()).any();
	}

	void AlignedBox::extend(const Eigen::Vector3d& point)
	{
		m_min = m_min.cwiseMin(point);
		m_max = m_max.cwiseMax(point);
	}

	void AlignedBox::extend(const AlignedBox& box)
	{
		// Without this test, the inverted corners of an empty box would be added as if they were
		// real points.
		if (box.isEmpty())
			return;
		extend(box.m_min);
		extend(box.m_max);
	}

	Eigen::Vector3d AlignedBox::center() const
	{
		return isEmpty() ? Eigen::Vector3d::Zero() : Eigen::Vector3d(0.5 * (m_min + m_max));
	}

	Eigen::Vector3d AlignedBox::extent() const
	{
		return isEmpty() ? Eigen::Vector3d::Zero() : Eigen::Vector3d(m_max - m_min);
	}

	namespace
	{
		template <typename Vec>
		bool allFinite(const std::vector<Vec>& points)
		{
			return std::all_of(points.begin(), points.end(), [](const Vec& p) { return p.allFinite(); });
		}

		// The three axes form a right-handed orthonormal frame, with axis1 × axis2 = normal. Code
		// that flips one of them must flip a second one too.
		struct PlaneFrame
		{
			Eigen::Vector3d centroid;
			Eigen::Vector3d axis1, axis2, normal; // axes by decreasing spread
			Eigen::Vector3d eigenvalues;          // of the scatter matrix, ascending
		};

		// Principal axes of the scatter of the points; false when they span no plane.
		bool principalFrame(const std::vector<Eigen::Vector3d>& points, PlaneFrame& frame)
		{
			frame.centroid.setZero();
			for (const auto& p : points)
				frame.centroid += p;
			frame.centroid /= double(points.size());
			Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
			for (const auto& p : points)
				scatter += (p - frame.centroid) * (p - frame.centroid).transpose();
			Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(scatter);
			frame.eigenvalues = solver.eigenvalues();
			// Eigenvalues come in ascending order. A largest value of 0 means all points coincide;
			// a negligible middle one means they lie on a line, which leaves the normal
			// undetermined.
			if (!(frame.eigenvalues(2) > 0.0) || frame.eigenvalues(1) <= 1e-12 * frame.eigenvalues(2))
				return false;
			// The normal is the direction of least spread. Its sign is whatever the solver
			// returns, so callers that care must orient it themselves.
			frame.normal = solver.eigenvectors().col(0).normalized();
			frame.axis1 = solver.eigenvectors().col(2).normalized();
			frame.axis2 = frame.normal.cross(frame.axis1);
			return true;
		}

		// Algebraic (Kåsa) circle: x² + y² + D·x + E·y + F = 0 in the least-squares sense.
		bool algebraicCircle(const std::vector<Eigen::Vector2d>& points, Eigen::Vector2d& centre, double& radius)
		{
			const int n = int(points.size());
			Eigen::MatrixXd A(n, 3);
			Eigen::VectorXd b(n);
			for (int i = 0; i < n; ++i)
			{
				A(i, 0) = points[i].x();
				A(i, 1) = points[i].y();
				A(i, 2) = 1.0;
				b(i) = -points[i].squaredNorm();
			}
			// Solves for D, E and F. For (3,0), (1,2) and (-1,0) they are -2, 0 and -3, giving
			// centre (1,0) and r² = 1 + 3 = 4, so radius 2.
			Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(A);
			qr.setThreshold(1e-10);
			// Collinear points, or fewer than three distinct ones, leave the rank below 3 and
			// determine no circle.
			if (qr.rank() < 3)
				return false;
			const Eigen::Vector3d s = qr.solve(b);
			centre = Eigen::Vector2d(-0.5 * s(0), -0.5 * s(1));
			const double r2 = centre.squaredNorm() - s(2);
			if (!(r2 > 0.0) || !centre.allFinite())
				return false;
			radius = std::sqrt(r2);
			return true;
		}

		double circleResidual(const std::vector<Eigen::Vector2d>& points, const Eigen::Vector2d& centre, double radius)
		{
			double sum = 0.0;
			for (const auto& p : points)
			{
				const double d = (p - centre).norm() - radius;
				sum += d * d;
			}
			return std::sqrt(sum / double(points.size()));
		}

		// Gauss–Newton on the geometric distances, over the parameters not fixed.
		void refineCircle(const std::vector<Eigen::Vector2d>& points, Eigen::Vector2d& centre, double& radius,
						  const bool fixed[3])
		{
			// Maps the columns of the reduced system to parameters 0 (centre x), 1 (centre y) and
			// 2 (radius), so that fixed ones get no column and no step.
			std::vector<int> free;
			for (int k = 0; k < 3; ++k)
				if (!fixed[k])
					free.push_back(k);
			if (free.empty())
				return;
			const int n = int(points.size());
			for (int iteration = 0; iteration < 100; ++iteration)
			{
				Eigen::MatrixXd J(n, int(free.size()));
				Eigen::VectorXd r(n);
				for (int i = 0; i < n; ++i)
				{
					const Eigen::Vector2d d = points[i] - centre;
					const double len = d.norm();
					r(i) = len - radius;
					// Derivatives of the residual |p − centre| − radius. A point exactly at the
					// centre has no defined direction, so its centre derivatives are set to 0
					// rather than dividing by zero.
					const double g[3] = {len > 0.0 ? -d.x() / len : 0.0, len > 0.0 ? -d.y() / len : 0.0, -1.0};
					for (size_t k = 0; k < free.size(); ++k)
						J(i, int(k)) = g[free[k]];
				}
				const Eigen::VectorXd step = J.colPivHouseholderQr().solve(-r);
				// Keeps the values of the previous iteration instead of spreading NaN or infinity
				// into them.
				if (!step.allFinite())
					return;
				double parameters[3] = {centre.x(), centre.y(), radius};
				for (size_t k = 0; k < free.size(); ++k)
					parameters[free[k]] += step(int(k));
				centre = Eigen::Vector2d(parameters[0], parameters[1]);
				radius = std::abs(parameters[2]);
				// Stops once the step is negligible relative to the circle's size and position;
				// otherwise the loop ends after 100 rounds.
				if (step.norm() <= 1e-14 * (centre.norm() + radius + 1e-300))
					return;
			}
		}
	}

	// The centre and radius are inputs as well: entries marked as fixed are read from them, the
	// others are replaced. The algebraic fit supplies the starting centre and the geometric
	// refinement then minimises the true distances.
	int fitCircle(const std::vector<Eigen::Vector2d>& points, Eigen::Vector2d& centre, double& radius,
				  const bool* fixed, double* residual, bool verbose)
	{
		const bool keep[3] = {fixed && fixed[0], fixed && fixed[1], fixed && fixed[2]};
		const int freeCount = int(!keep[0]) + int(!keep[1]) + int(!keep[2]);
		// At least one point is required even with everything fixed, because the residual divides
		// by the number of points.
		if (points.size() < size_t(std::max(freeCount, 1)) || !allFinite(points))
			return 1;
		Eigen::Vector2d c = centre;
		double r = radius;
		// Needed if either centre coordinate is free, so even then the points must determine a
		// full circle; a set that does not is reported as 2.
		if (!keep[0] || !keep[1])
		{
			Eigen::Vector2d algebraicCentre;
			double algebraicRadius = 0.0;
			if (!algebraicCircle(points, algebraicCentre, algebraicRadius))
				return 2;
			if (!keep[0])
				c.x() = algebraicCentre.x();
			if (!keep[1])
				c.y() = algebraicCentre.y();
		}
		// Must follow the choice of the centre, since the starting radius is the mean distance
		// from c, which may mix fixed and fitted coordinates.
		if (!keep[2])
		{
			r = 0.0;
			for (const auto& p : points)
				r += (p - c).norm();
			r /= double(points.size());
		}
		refineCircle(points, c, r, keep);
		if (!c.allFinite() || !std::isfinite(r))
			return 2;
		centre = c;
		radius = r;
		const double rms = circleResidual(points, c, r);
		if (residual)
			*residual = rms;
		if (verbose)
			LOG_DEBUG("Geometry", "Circle fit: centre (" << c.x() << ", " << c.y() << "), radius " << r << ", residual " << rms);
		return 0;
	}

	int fitCircle3D(const std::vector<Eigen::Vector3d>& points, Eigen::Vector3d& centre, double& radius,
					Eigen::Matrix3d& R, double* error, bool verbose)
	{
		if (points.size() < 3 || !allFinite(points))
			return 1;
		PlaneFrame frame;
		if (!principalFrame(points, frame))
			return 2;

		// First in-plane axis towards the first point, so that the frame does not depend on the sign
		// conventions of the eigen solver.
		Eigen::Vector3d first = points[0] - frame.centroid;
		// Removes the part along the normal so that the axis lies in the plane. If the first point
		// projects onto the centroid, nothing usable remains and the eigenvector axis is kept.
		first -= first.dot(frame.normal) * frame.normal;
		if (first.norm() > 1e-12 * std::sqrt(frame.eigenvalues(2)))
		{
			frame.axis1 = first.normalized();
			frame.axis2 = frame.normal.cross(frame.axis1);
		}

		std::vector<Eigen::Vector2d> planar;
		planar.reserve(points.size());
		for (const auto& p : points)
			planar.emplace_back((p - frame.centroid).dot(frame.axis1), (p - frame.centroid).dot(frame.axis2));
		Eigen::Vector2d c2;
		double r = 0.0;
		if (fitCircle(planar, c2, r, nullptr, nullptr, false) != 0)
			return 2;

		// Orient the normal by the sense in which the points run round the centre.
		double turning = 0.0;
		for (size_t i = 0; i + 1 < planar.size(); ++i)
		{
			const Eigen::Vector2d a = planar[i] - c2, b = planar[i + 1] - c2;
			// The cross product is positive for a counter-clockwise step: from (1,0) to (0,1) it
			// is 1. The sum therefore tells the overall direction, and the order of the input
			// points decides the normal's sign.
			turning += a.x() * b.y() - a.y() * b.x();
		}
		if (turning < 0.0)
		{
			// Normal and second axis are flipped together to keep the frame right-handed. The
			// planar y values and the centre's y change sign with the axis, so they still describe
			// the same points in space.
			frame.normal = -frame.normal;
			frame.axis2 = -frame.axis2;
			for (auto& p : planar)
				p.y() = -p.y();
			c2.y() = -c2.y();
		}

		Eigen::Matrix3d rotation;
		// With the axes as rows, the matrix takes world directions into the circle's frame, z
		// along the normal; its transpose takes them back.
		rotation.row(0) = frame.axis1.transpose();
		rotation.row(1) = frame.axis2.transpose();
		rotation.row(2) = frame.normal.transpose();
		const Eigen::Vector3d c3 = frame.centroid + c2.x() * frame.axis1 + c2.y() * frame.axis2;

		double sum = 0.0;
		for (const auto& p : points)
		{
			const Eigen::Vector3d local = rotation * (p - c3);
			const double inPlane = local.head<2>().norm() - r;
			// The squared distance to the circle in space: radial error within the plane plus
			// height above it.
			sum += inPlane * inPlane + local.z() * local.z();
		}
		const double rms = std::sqrt(sum / double(points.size()));
		centre = c3;
		radius = r;
		R = rotation;
		if (error)
			*error = rms;
		if (verbose)
			LOG_DEBUG("Geometry", "Circle fit in 3-D: centre (" << c3.transpose() << "), radius " << r << ", error " << rms);
		return 0;
	}

	int fitPlane(const std::vector<Eigen::Vector3d>& points, Eigen::Vector4d* plane, double* planarity, bool verbose)
	{
		if (points.size() < 3 || !allFinite(points))
			return 1;
		PlaneFrame frame;
		if (!principalFrame(points, frame))
			return 2;
		// RMS distance from the plane relative to the RMS spread along the second in-plane axis, in
		// percent: independent of the points' unit and of how elongated the set is within the plane.
		const double value = 100.0 * std::sqrt(std::max(0.0, frame.eigenvalues(0)) / frame.eigenvalues(1));
		// Coefficients of n·x + d = 0 with a unit normal, so inserting a point gives its signed
		// distance. The normal's sign is not fixed here.
		if (plane)
			*plane = Eigen::Vector4d(frame.normal.x(), frame.normal.y(), frame.normal.z(), -frame.normal.dot(frame.centroid));
		if (planarity)
			*planarity = value;
		if (verbose)
			LOG_DEBUG("Geometry", "Plane fit: normal (" << frame.normal.transpose() << "), planarity " << value);
		return 0;
	}

	namespace
	{
		// This is a distance only if (l0, l1) has unit length, which the line constructions below
		// ensure.
		double lineDistance(const Eigen::Vector3d& l, const Eigen::Vector2d& p)
		{
			return std::abs(l(0) * p.x() + l(1) * p.y() + l(2));
		}

		std::vector<int> lineInliers(const std::vector<Eigen::Vector2d>& points, const Eigen::Vector3d& l, double threshold)
		{
			std::vector<int> result;
			// Indices come out in ascending order. The strict comparison means a threshold of 0
			// selects nothing, not even points exactly on the line.
			for (size_t i = 0; i < points.size(); ++i)
				if (lineDistance(l, points[i]) < threshold)
					result.push_back(int(i));
			return result;
		}

		// Total least squares line through the selected points; false for a single repeated point.
		bool totalLeastSquaresLine(const std::vector<Eigen::Vector2d>& points, const std::vector<int>& selected,
								   Eigen::Vector3d& l)
		{
			Eigen::Vector2d mean = Eigen::Vector2d::Zero();
			for (int i : selected)
				mean += points[size_t(i)];
			mean /= double(selected.size());
			Eigen::Matrix2d scatter = Eigen::Matrix2d::Zero();
			for (int i : selected)
				scatter += (points[size_t(i)] - mean) * (points[size_t(i)] - mean).transpose();
			Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> solver(scatter);
			// A larger eigenvalue of 0 means the selected points coincide and give no direction.
			if (!(solver.eigenvalues()(1) > 0.0))
				return false;
			// The direction of least spread is the line's normal; minimising perpendicular
			// distances treats steep and flat lines alike, unlike a regression of y on x.
			const Eigen::Vector2d n = solver.eigenvectors().col(0).normalized();
			l = Eigen::Vector3d(n.x(), n.y(), -n.dot(mean));
			return true;
		}

		// A line and its negated coefficients are the same line. This picks the form with positive
		// y coefficient, or positive x coefficient for a vertical line: (0, -1, 5) becomes (0, 1,
		// -5).
		void canonicalSign(Eigen::Vector3d& l)
		{
			if (l(1) < 0.0 || (l(1) == 0.0 && l(0) < 0.0))
				l = -l;
		}
	}

	// Returns the RMS distance of the inliers from the line, or -1 for empty or non-finite input,
	// in which case the line is left unwritten and the inlier list is empty.
	double fitLineRANSAC(const std::vector<Eigen::Vector2d>& points, double line[3], std::vector<int>& inliers,
						 double threshold)
	{
		inliers.clear();
		if (points.empty() || !allFinite(points))
			return -1.0;

		auto candidate = [&](size_t i, size_t j, Eigen::Vector3d& l) {
			const Eigen::Vector2d d = points[j] - points[i];
			// Coinciding points define no line; this also discards random draws that pick the same
			// index twice.
			if (d.norm() <= 0.0)
				return false;
			const Eigen::Vector2d n = Eigen::Vector2d(-d.y(), d.x()).normalized();
			l = Eigen::Vector3d(n.x(), n.y(), -n.dot(points[i]));
			return true;
		};

		Eigen::Vector3d best(0.0, 1.0, -points[0].y());
		std::vector<int> bestInliers;
		auto consider = [&](size_t i, size_t j) {
			Eigen::Vector3d l;
			if (!candidate(i, j, l))
				return;
			std::vector<int> in = lineInliers(points, l, threshold);
			// A tie keeps the earlier candidate, so the result depends on the order in which pairs
			// are tried.
			if (in.size() > bestInliers.size())
			{
				best = l;
				bestInliers = std::move(in);
			}
		};
		const size_t n = points.size();
		// Up to 300 points, every pair is tried, at most 44850 of them, each costing a pass over
		// the points. Beyond that, 2000 random pairs bound the work.
		if (n <= 300)
		{
			for (size_t i = 0; i < n; ++i)
				for (size_t j = i + 1; j < n; ++j)
					consider(i, j);
		}
		else
		{
			// The fixed seed makes repeated calls on the same points give the same line within one
			// build.
			std::mt19937 generator(12345u);
			std::uniform_int_distribution<size_t> pick(0, n - 1);
			for (int trial = 0; trial < 2000; ++trial)
			{
				// The first draw is the first point in every build (as arguments the compiler would order
				// the draws).
				const size_t i = pick(generator);
				const size_t j = pick(generator);
				consider(i, j);
			}
		}

		if (bestInliers.size() >= 2)
		{
			Eigen::Vector3d refined;
			if (totalLeastSquaresLine(points, bestInliers, refined))
			{
				std::vector<int> refinedInliers = lineInliers(points, refined, threshold);
				// Refitting can lose points at the edge of the band, so the refined line is taken
				// only if it keeps at least as many inliers.
				if (refinedInliers.size() >= bestInliers.size())
				{
					best = refined;
					bestInliers = std::move(refinedInliers);
				}
			}
		}
		else
		{
			// One point, or one repeated point: the horizontal line through it.
			best = Eigen::Vector3d(0.0, 1.0, -points[0].y());
			// The tiny addition lets the strict comparison accept a distance of exactly 0 when the
			// threshold is 0, so the first point is still reported.
			bestInliers = lineInliers(points, best, std::max(threshold, 0.0) + 1e-300);
		}
		canonicalSign(best);
		double sum = 0.0;
		for (int i : bestInliers)
			sum += std::pow(lineDistance(best, points[size_t(i)]), 2);
		for (int k = 0; k < 3; ++k)
			line[k] = best(k);
		inliers = bestInliers;
		return inliers.empty() ? 0.0 : std::sqrt(sum / double(inliers.size()));
	}

	// Normally distributed coordinates have no preferred direction, so normalising them gives
	// uniform points on the sphere. The generator belongs to the caller and advances with each
	// draw.
	std::vector<Eigen::Vector3d> uniformDistributedPointsOnSphere(int n, std::mt19937& generator)
	{
		std::vector<Eigen::Vector3d> result;
		std::normal_distribution<double> normal(0.0, 1.0);
		while (int(result.size()) < n)
		{
			// One coordinate after the other: written as a call's arguments, the draws would come in the
			// compiler's order, and builds by different compilers would place the points differently.
			Eigen::Vector3d v;
			for (int axis = 0; axis < 3; ++axis)
				v[axis] = normal(generator);
			// A vector this close to zero has no reliable direction; it is dropped and the loop
			// draws again.
			if (v.norm() > 1e-12)
				result.push_back(v.normalized());
		}
		return result;
	}

	std::vector<Eigen::Vector2d> uniformDistributedPointsOnCircle(int n, std::mt19937& generator)
	{
		std::vector<Eigen::Vector2d> result;
		std::uniform_real_distribution<double> angle(0.0, 2.0 * std::numbers::pi);
		for (int i = 0; i < n; ++i)
		{
			// On a circle a uniform angle already gives uniform points, so one draw per point is
			// enough and none is rejected.
			const double a = angle(generator);
			result.emplace_back(std::cos(a), std::sin(a));
		}
		return result;
	}
}
