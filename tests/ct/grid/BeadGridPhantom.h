#pragma once

// A bead-grid phantom: one float frame holding the beads of a square lattice, moved by a known detector
// distortion. Plain code over Eigen and the host's image model only, so that the grid detectors and fits
// are checked against positions that nothing under test computed.

#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace Ostrelan::CT::BeadGrid
{
	/// The square lattice L: L(i, j) = origin + period · R(angle) · (i, j), in pixels.
	struct Lattice
	{
		Eigen::Vector2d origin{0.0, 0.0};
		double period = 64.0;
		double angleDegrees = 0.0;

		Eigen::Matrix2d rotation() const
		{
			const double a = angleDegrees * std::numbers::pi / 180.0;
			Eigen::Matrix2d r;
			r << std::cos(a), -std::sin(a), std::sin(a), std::cos(a);
			return r;
		}
		Eigen::Vector2d operator()(double i, double j) const { return origin + period * rotation() * Eigen::Vector2d(i, j); }
		/// Lattice coordinates of a pixel position (the inverse of L).
		Eigen::Vector2d inverse(const Eigen::Vector2d& p) const { return rotation().transpose() * (p - origin) / period; }
		/// L as a homogeneous 3 × 3 matrix, lattice → pixel.
		Eigen::Matrix3d matrix() const
		{
			Eigen::Matrix3d m = Eigen::Matrix3d::Identity();
			m.topLeftCorner<2, 2>() = period * rotation();
			m.topRightCorner<2, 1>() = origin;
			return m;
		}
	};

	/// The distortion D, in pixels. Radial: c + (p − c)(1 + k₁r² + k₂r⁴), r = |p − c|. Polynomial: p plus a
	/// displacement Σ coefficient · u^a · v^b with (u, v) = p − c and a + b <= 5.
	struct Distortion
	{
		enum Kind
		{
			None,
			Radial,
			Polynomial
		};
		struct Term
		{
			int a = 0, b = 0;
			Eigen::Vector2d coefficient{0.0, 0.0};
		};

		Kind kind = None;
		Eigen::Vector2d centre{0.0, 0.0};
		double k1 = 0.0, k2 = 0.0;
		std::vector<Term> terms;

		static Distortion radial(const Eigen::Vector2d& c, double k1, double k2 = 0.0)
		{
			Distortion d;
			d.kind = Radial;
			d.centre = c;
			d.k1 = k1;
			d.k2 = k2;
			return d;
		}
		static Distortion polynomial(const Eigen::Vector2d& c, std::vector<Term> terms)
		{
			Distortion d;
			d.kind = Polynomial;
			d.centre = c;
			d.terms = std::move(terms);
			return d;
		}

		Eigen::Vector2d operator()(const Eigen::Vector2d& p) const
		{
			const Eigen::Vector2d q = p - centre;
			if (kind == Radial)
			{
				const double r2 = q.squaredNorm();
				return centre + q * (1.0 + k1 * r2 + k2 * r2 * r2);
			}
			if (kind == Polynomial)
			{
				Eigen::Vector2d out = p;
				for (const Term& t : terms)
					out += t.coefficient * std::pow(q.x(), t.a) * std::pow(q.y(), t.b);
				return out;
			}
			return p;
		}
	};

	/// What to render.
	struct Spec
	{
		int width = 256, height = 256;
		/// Pixel spacing in mm (x, y).
		Eigen::Vector2d spacing{1.0, 1.0};
		/// Placement: image coordinates (mm, origin at the frame's centre) → world.
		Eigen::Matrix4d imageToWorld = Eigen::Matrix4d::Identity();
		/// Background b and darkening d: beads hold b − d.
		double background = 1.0;
		double darkening = 0.7;
		/// Bead radius ρ in pixels.
		double radius = 5.0;
		Lattice lattice;
		Distortion distortion;
		/// A bead image: beads of value d on 0 (the background is ignored).
		bool beadImage = false;
		/// Standard deviation of added Gaussian noise (0: none) and its seed.
		double noiseSigma = 0.0;
		uint64_t noiseSeed = 1;
		/// Lattice indices (i, j) whose beads are left out.
		std::vector<Eigen::Vector2i> leftOut;
	};

	struct Bead
	{
		Eigen::Vector2i index;
		Eigen::Vector2d idealPixel, distortedPixel;
		Eigen::Vector2d idealWorld, distortedWorld;
		/// The whole disc lies inside the frame.
		bool inside = false;
	};

	/// Area of the pixel (px, py) covered by the disc: exact for pixels wholly inside or outside, else the
	/// sum over 4 × 4 sub-pixels, each counted by the signed distance of its centre to the circle (a linear
	/// ramp over one sub-pixel width), which keeps area and centroid of a disc of radius 3 within 0.25 % and
	/// 0.008 px wherever its centre lies (plain 0/1 samples miss by 1 % and 0.02 px where the centre lines
	/// up with them).
	inline double coverage(double px, double py, const Eigen::Vector2d& c, double radius)
	{
		const double dx = std::abs(px - c.x()), dy = std::abs(py - c.y());
		const double farX = dx + 0.5, farY = dy + 0.5;
		if (farX * farX + farY * farY <= radius * radius)
			return 1.0;
		const double nearX = std::max(0.0, dx - 0.5), nearY = std::max(0.0, dy - 0.5);
		if (nearX * nearX + nearY * nearY >= radius * radius)
			return 0.0;
		double covered = 0.0;
		for (int sy = 0; sy < 4; ++sy)
			for (int sx = 0; sx < 4; ++sx)
			{
				const double x = px - 0.375 + 0.25 * sx - c.x(), y = py - 0.375 + 0.25 * sy - c.y();
				covered += std::clamp(0.5 + (radius - std::sqrt(x * x + y * y)) / 0.25, 0.0, 1.0);
			}
		return covered / 16.0;
	}

	/// A rendered frame with its beads.
	class Phantom
	{
	public:
		explicit Phantom(Spec spec)
			: m_spec(std::move(spec))
		{
			render();
		}

		const Spec& spec() const { return m_spec; }
		/// Row-major pixels, x fastest.
		const std::vector<float>& pixels() const { return m_pixels; }
		float at(int x, int y) const { return m_pixels[size_t(y) * m_spec.width + x]; }
		/// Every bead whose disc touches the frame, in order of (i, j).
		const std::vector<Bead>& beads() const { return m_beads; }
		size_t insideCount() const { return size_t(std::count_if(m_beads.begin(), m_beads.end(), [](const Bead& b) { return b.inside; })); }

		Eigen::Vector2d lattice(double i, double j) const { return m_spec.lattice(i, j); }
		Eigen::Vector2d distort(const Eigen::Vector2d& p) const { return m_spec.distortion(p); }

		/// Pixel (centres at integer positions) → world, on the frame's plane.
		Eigen::Vector2d pixelToWorld(const Eigen::Vector2d& p) const
		{
			return (pixelToWorldMatrix() * p.homogeneous()).head<2>();
		}
		/// The 2-D pixel → world map (x and y rows of the placement, z = 0) as a homogeneous 3 × 3 matrix.
		Eigen::Matrix3d pixelToWorldMatrix() const
		{
			Eigen::Matrix3d pixelToImage = Eigen::Matrix3d::Identity();
			pixelToImage(0, 0) = m_spec.spacing.x();
			pixelToImage(1, 1) = m_spec.spacing.y();
			pixelToImage(0, 2) = -0.5 * (m_spec.width - 1) * m_spec.spacing.x();
			pixelToImage(1, 2) = -0.5 * (m_spec.height - 1) * m_spec.spacing.y();
			Eigen::Matrix3d imageToWorld = Eigen::Matrix3d::Identity();
			imageToWorld.topLeftCorner<2, 2>() = m_spec.imageToWorld.topLeftCorner<2, 2>();
			imageToWorld.topRightCorner<2, 1>() = m_spec.imageToWorld.block<2, 1>(0, 3);
			return imageToWorld * pixelToImage;
		}
		/// The lattice L mapped to world: lattice coordinates → world.
		Eigen::Matrix3d latticeToWorldMatrix() const { return pixelToWorldMatrix() * m_spec.lattice.matrix(); }

		/// The frame as a float image with the given spacing and placement.
		std::unique_ptr<SharedImage> image() const
		{
			ImageDescriptor d(PixelType::Float, m_spec.width, m_spec.height);
			d.setSpacing(m_spec.spacing.x(), m_spec.spacing.y(), 1.0, true);
			auto typed = std::make_unique<TypedImage<float>>(d);
			std::copy(m_pixels.begin(), m_pixels.end(), typed->pointer());
			auto shared = std::make_unique<SharedImage>(std::unique_ptr<MemImage>(std::move(typed)));
			shared->setMatrixToWorld(m_spec.imageToWorld);
			return shared;
		}

	private:
		void render()
		{
			const Spec& s = m_spec;
			m_pixels.assign(size_t(s.width) * s.height, float(s.beadImage ? 0.0 : s.background));
			std::vector<double> frame(m_pixels.size(), s.beadImage ? 0.0 : s.background);
			const double value = s.beadImage ? s.darkening : -s.darkening;

			// Lattice indices that can reach the frame: the frame's corners in lattice coordinates, widened
			// by two periods for the distortion.
			double lo[2] = {1e300, 1e300}, hi[2] = {-1e300, -1e300};
			for (const Eigen::Vector2d& corner : {Eigen::Vector2d(0, 0), Eigen::Vector2d(s.width, 0),
												 Eigen::Vector2d(0, s.height), Eigen::Vector2d(s.width, s.height)})
			{
				const Eigen::Vector2d l = s.lattice.inverse(corner);
				for (int k = 0; k < 2; ++k)
				{
					lo[k] = std::min(lo[k], l[k]);
					hi[k] = std::max(hi[k], l[k]);
				}
			}
			for (int i = int(std::floor(lo[0])) - 2; i <= int(std::ceil(hi[0])) + 2; ++i)
				for (int j = int(std::floor(lo[1])) - 2; j <= int(std::ceil(hi[1])) + 2; ++j)
				{
					const Eigen::Vector2i index(i, j);
					if (std::find(s.leftOut.begin(), s.leftOut.end(), index) != s.leftOut.end())
						continue;
					Bead b;
					b.index = index;
					b.idealPixel = s.lattice(i, j);
					b.distortedPixel = s.distortion(b.idealPixel);
					const Eigen::Vector2d& c = b.distortedPixel;
					if (c.x() < -s.radius - 0.5 || c.y() < -s.radius - 0.5 || c.x() > s.width - 0.5 + s.radius ||
						c.y() > s.height - 0.5 + s.radius)
						continue;
					b.inside = c.x() - s.radius >= -0.5 && c.y() - s.radius >= -0.5 &&
							   c.x() + s.radius <= s.width - 0.5 && c.y() + s.radius <= s.height - 0.5;
					b.idealWorld = pixelToWorld(b.idealPixel);
					b.distortedWorld = pixelToWorld(b.distortedPixel);
					m_beads.push_back(b);
					paint(frame, c, value);
				}

			if (s.noiseSigma > 0.0)
			{
				// Box–Muller over a fixed engine: the same seed gives the same frame with any library.
				std::mt19937_64 engine(s.noiseSeed);
				const double unit = 1.0 / 9007199254740992.0; // 2^-53: 53 random bits to [0, 1)
				for (size_t k = 0; k < frame.size(); ++k)
				{
					const double u1 = (double(engine() >> 11) + 0.5) * unit;
					const double u2 = double(engine() >> 11) * unit;
					frame[k] += s.noiseSigma * std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
				}
			}
			for (size_t k = 0; k < frame.size(); ++k)
				m_pixels[k] = float(frame[k]);
		}

		void paint(std::vector<double>& frame, const Eigen::Vector2d& c, double value) const
		{
			const Spec& s = m_spec;
			const int x0 = std::max(0, int(std::floor(c.x() - s.radius - 1))), x1 = std::min(s.width - 1, int(std::ceil(c.x() + s.radius + 1)));
			const int y0 = std::max(0, int(std::floor(c.y() - s.radius - 1))), y1 = std::min(s.height - 1, int(std::ceil(c.y() + s.radius + 1)));
			for (int y = y0; y <= y1; ++y)
				for (int x = x0; x <= x1; ++x)
					frame[size_t(y) * s.width + x] += value * coverage(x, y, c, s.radius);
		}

		Spec m_spec;
		std::vector<float> m_pixels;
		std::vector<Bead> m_beads;
	};
}
