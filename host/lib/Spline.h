#pragma once

#include <Eigen/Core>

#include <vector>

namespace Ostrelan
{
	/// A smooth curve through points in space, in their order: a centripetal Catmull–Rom spline (no
	/// cusps or self-intersections within a piece), with the end points repeated as outer control points.
	/// The parameter t ∈ [0, 1] runs over the whole curve, piece k covering [k/(n−1), (k+1)/(n−1)].
	class Spline
	{
	public:
		Spline() = default;
		explicit Spline(std::vector<Eigen::Vector3d> points);

		void addPoint(const Eigen::Vector3d& point) { m_points.push_back(point); }
		const std::vector<Eigen::Vector3d>& points() const { return m_points; }

		/// The point at parameter t (clamped to [0, 1]); the origin for an empty spline.
		Eigen::Vector3d evaluate(double t) const;
		/// count points at evenly spaced parameters from 0 to 1 (count ≥ 2; one point for count 1).
		std::vector<Eigen::Vector3d> sample(int count) const;

	private:
		std::vector<Eigen::Vector3d> m_points;
	};
}
