/*
 * Evaluates a curve through stored points. sample() calls evaluate() at evenly spaced parameters,
 * and evaluate() picks the piece for its parameter and blends the piece's two end points with one
 * neighbour on each side. Nothing is cached, so a point added later counts from the next call on.
 */
#include "host/lib/Spline.h"

#include <algorithm>
#include <cmath>

namespace Ostrelan
{
	Spline::Spline(std::vector<Eigen::Vector3d> points)
		: m_points(std::move(points))
	{
	}

	Eigen::Vector3d Spline::evaluate(double t) const
	{
		const int n = int(m_points.size());
		if (n == 0)
			return Eigen::Vector3d::Zero();
		if (n == 1)
			return m_points[0];
		// Infinity counts as non-finite too, so it lands on the first point, not the last.
		t = std::clamp(std::isfinite(t) ? t : 0.0, 0.0, 1.0);
		const double scaled = t * (n - 1);
		// The cap keeps t = 1 in the last piece: 4 points give scaled = 3, k = 2 and u = 1, its
		// end.
		const int k = std::min(int(std::floor(scaled)), n - 2);
		const double u = scaled - k;
		auto point = [&](int i) { return m_points[size_t(std::clamp(i, 0, n - 1))]; };
		const Eigen::Vector3d p0 = point(k - 1), p1 = point(k), p2 = point(k + 1), p3 = point(k + 2);

		// Centripetal knots: the square root of the chord lengths (a zero chord gets a tiny knot step).
		auto knot = [](double ti, const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
			return ti + std::max(std::sqrt((b - a).norm()), 1e-12);
		};
		const double t0 = 0.0, t1 = knot(t0, p0, p1), t2 = knot(t1, p1, p2), t3 = knot(t2, p2, p3);
		const double s = t1 + u * (t2 - t1);
		// Barry–Goldman pyramid.
		const Eigen::Vector3d a1 = (t1 - s) / (t1 - t0) * p0 + (s - t0) / (t1 - t0) * p1;
		const Eigen::Vector3d a2 = (t2 - s) / (t2 - t1) * p1 + (s - t1) / (t2 - t1) * p2;
		const Eigen::Vector3d a3 = (t3 - s) / (t3 - t2) * p2 + (s - t2) / (t3 - t2) * p3;
		const Eigen::Vector3d b1 = (t2 - s) / (t2 - t0) * a1 + (s - t0) / (t2 - t0) * a2;
		const Eigen::Vector3d b2 = (t3 - s) / (t3 - t1) * a2 + (s - t1) / (t3 - t1) * a3;
		return (t2 - s) / (t2 - t1) * b1 + (s - t1) / (t2 - t1) * b2;
	}

	std::vector<Eigen::Vector3d> Spline::sample(int count) const
	{
		std::vector<Eigen::Vector3d> result;
		if (count <= 0)
			return result;
		if (count == 1)
			return {evaluate(0.0)};
		// The steps are even in t, not in length: short and long pieces get about equally many
		// samples.
		for (int i = 0; i < count; ++i)
			result.push_back(evaluate(double(i) / double(count - 1)));
		return result;
	}
}
