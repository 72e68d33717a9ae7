/*
 * Builds a cubic curve through points and evaluates it. The constructor does all the preparation:
 * it sorts the points, merges equal x and fixes one slope per point. evaluate then only finds the
 * piece around x and blends its two end values and slopes.
 */
#include "host/lib/Curve.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace Ostrelan
{
	Curve::Curve(const std::vector<double>& xs, const std::vector<double>& ys)
	{
		std::vector<std::pair<double, double>> points;
		for (size_t i = 0; i < std::min(xs.size(), ys.size()); ++i)
			if (std::isfinite(xs[i]) && std::isfinite(ys[i]))
				points.emplace_back(xs[i], ys[i]);
		std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
		for (size_t i = 0; i < points.size();)
		{
			size_t j = i;
			double sum = 0.0;
			while (j < points.size() && points[j].first == points[i].first)
				sum += points[j++].second;
			// One entry per run of equal x keeps m_x strictly increasing, so the secants below
			// never divide by zero.
			m_x.push_back(points[i].first);
			m_y.push_back(sum / double(j - i));
			i = j;
		}

		const size_t n = m_x.size();
		m_slope.assign(n, 0.0);
		if (n < 2)
			return;
		std::vector<double> secant(n - 1);
		for (size_t i = 0; i + 1 < n; ++i)
			secant[i] = (m_y[i + 1] - m_y[i]) / (m_x[i + 1] - m_x[i]);
		m_slope[0] = secant[0];
		m_slope[n - 1] = secant[n - 2];
		// A sign change or a flat neighbour marks a local extremum or plateau, where slope 0
		// prevents overshoot.
		for (size_t i = 1; i + 1 < n; ++i)
			m_slope[i] = (secant[i - 1] * secant[i] <= 0.0) ? 0.0 : 0.5 * (secant[i - 1] + secant[i]);
		// Limit the slopes so that every piece stays monotone (Fritsch–Carlson).
		for (size_t i = 0; i + 1 < n; ++i)
		{
			if (secant[i] == 0.0)
			{
				m_slope[i] = m_slope[i + 1] = 0.0;
				continue;
			}
			const double a = m_slope[i] / secant[i], b = m_slope[i + 1] / secant[i];
			const double r = a * a + b * b;
			// Secants 5, 1, 5 give the middle piece slopes 3 and 3: r is 18, tau about 0.71, and
			// both shrink to about 2.12.
			if (r > 9.0)
			{
				const double tau = 3.0 / std::sqrt(r);
				m_slope[i] = tau * a * secant[i];
				m_slope[i + 1] = tau * b * secant[i];
			}
		}
	}

	double Curve::evaluate(double x) const
	{
		const size_t n = m_x.size();
		if (n == 0)
			return 0.0;
		if (n == 1)
			return m_y[0];
		if (x <= m_x.front())
			return m_y.front() + m_slope.front() * (x - m_x.front());
		if (x >= m_x.back())
			return m_y.back() + m_slope.back() * (x - m_x.back());
		// For x between the end points this is the last point not beyond x: with points 0, 1, 3
		// and x = 1, i is 1.
		const size_t i = size_t(std::upper_bound(m_x.begin(), m_x.end(), x) - m_x.begin()) - 1;
		const double h = m_x[i + 1] - m_x[i];
		const double t = (x - m_x[i]) / h;
		const double t2 = t * t, t3 = t2 * t;
		return (2 * t3 - 3 * t2 + 1) * m_y[i] + (t3 - 2 * t2 + t) * h * m_slope[i] + (-2 * t3 + 3 * t2) * m_y[i + 1] +
			   (t3 - t2) * h * m_slope[i + 1];
	}
}
