#pragma once

// The analytic phantoms' chords and insides in plain numbers, for the loops over every ray of a shot or every
// sample of a volume that make the phantom tests' inputs. In the unoptimised test build the small Eigen
// expressions of the phantoms' own chord and inside (their unit-ball map made anew for each call) took most of
// a test's set-up, often more than what the test checks. The same operations in the same order as the
// Eigen forms (ScanFixture::Ellipsoid, RegistrationFixture::Ellipsoid), so the same values bit for bit.

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>

namespace Ostrelan::CT::PlainRays
{
	/// An ellipsoid's map to the unit ball (world to unit-ball coordinates, and its centre) in plain numbers.
	struct UnitMap
	{
		double m[3][3];
		double c[3];

		UnitMap(const Eigen::Matrix3d& unit, const Eigen::Vector3d& centre)
		{
			for (int r = 0; r < 3; ++r)
			{
				for (int j = 0; j < 3; ++j)
					m[r][j] = unit(r, j);
				c[r] = centre[r];
			}
		}
		void apply(const double v[3], double out[3]) const
		{
			for (int r = 0; r < 3; ++r)
				out[r] = m[r][0] * v[0] + m[r][1] * v[1] + m[r][2] * v[2];
		}
		bool inside(const double p[3]) const
		{
			const double v[3] = {p[0] - c[0], p[1] - c[1], p[2] - c[2]};
			double q[3];
			apply(v, q);
			return q[0] * q[0] + q[1] * q[1] + q[2] * q[2] <= 1.0;
		}
		/// Length of the segment from a to b that lies inside.
		double chord(const double a[3], const double b[3]) const
		{
			const double ac[3] = {a[0] - c[0], a[1] - c[1], a[2] - c[2]}, ab[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
			double p[3], d[3];
			apply(ac, p);
			apply(ab, d);
			const double qa = d[0] * d[0] + d[1] * d[1] + d[2] * d[2], qb = 2 * (p[0] * d[0] + p[1] * d[1] + p[2] * d[2]),
						 qc = (p[0] * p[0] + p[1] * p[1] + p[2] * p[2]) - 1;
			const double disc = qb * qb - 4 * qa * qc;
			if (disc <= 0)
				return 0.0;
			const double t0 = std::max(0.0, (-qb - std::sqrt(disc)) / (2 * qa));
			const double t1 = std::min(1.0, (-qb + std::sqrt(disc)) / (2 * qa));
			return t1 > t0 ? (t1 - t0) * std::sqrt(ab[0] * ab[0] + ab[1] * ab[1] + ab[2] * ab[2]) : 0.0;
		}
	};

	/// The end points of the ray of pixel (u, v) of a w x h image through an inverse world-to-clip matrix
	/// (image row 0 at clip y = +1), on the near and the far plane.
	inline void clipRay(const double inverse[4][4], int w, int h, double u, double v, double a[3], double b[3])
	{
		const double x = (u + 0.5) / w * 2.0 - 1.0, y = 1.0 - (v + 0.5) / h * 2.0;
		double n[4], f[4];
		for (int r = 0; r < 4; ++r)
		{
			n[r] = inverse[r][0] * x + inverse[r][1] * y + inverse[r][2] * -1.0 + inverse[r][3] * 1.0;
			f[r] = inverse[r][0] * x + inverse[r][1] * y + inverse[r][2] * 1.0 + inverse[r][3] * 1.0;
		}
		for (int k = 0; k < 3; ++k)
		{
			a[k] = n[k] / n[3];
			b[k] = f[k] / f[3];
		}
	}

	/// An inverse world-to-clip matrix in plain numbers, for clipRay.
	struct InverseClip
	{
		double m[4][4];

		explicit InverseClip(const Eigen::Matrix4d& inverse)
		{
			for (int r = 0; r < 4; ++r)
				for (int c = 0; c < 4; ++c)
					m[r][c] = inverse(r, c);
		}
	};
}
