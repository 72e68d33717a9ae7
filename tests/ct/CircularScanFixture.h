#pragma once

// The circular cone-beam scan and the analytic ellipsoid phantom shared by the operator tests, the solver
// and simulation tests and the projector benchmark: frames with per-frame geometry from pinhole matrices,
// volumes centred at the world origin, and exact chord lengths to compare projections with.

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/DetectorPropertiesDataComponent.h"
#include "ct/data/FullGeometryRepresentation.h"
#include "ct/data/GeometryUtils.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "tests/ct/PlainRays.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <numbers>

namespace Ostrelan::CT::ScanFixture
{
	/// Values of frame i at linear element index k.
	using Fill = std::function<double(int frame, size_t k)>;

	/// n images of w x h x d of the pixel type, holding f(frame, k) (zero without f).
	inline std::unique_ptr<SharedImageSet> makeImages(int n, int w, int h, int d, PixelType type = PixelType::Float, const Fill& f = {})
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int i = 0; i < n; ++i)
		{
			auto mem = MemImage::create(ImageDescriptor(type, w, h, d, 1));
			if (f)
				dispatchPixelType(type, [&](auto tag) {
					using T = decltype(tag);
					T* p = static_cast<TypedImage<T>*>(mem.get())->pointer();
					for (size_t k = 0; k < mem->size(); ++k)
						p[k] = ImageMath::internal::storeValue<T>(f(i, k));
				});
			set->add(std::move(mem));
		}
		return set;
	}

	/// A circular scan about the world z axis: frame i looks from the source at angle start + arc * i / frames
	/// (degrees) through the origin onto a flat detector whose rows run along -z, its centre on the axis.
	struct CircularScan
	{
		double sod = 100.0; ///< source to rotation axis (mm)
		double sdd = 200.0; ///< source to detector (mm)
		int width = 48;
		int height = 48;
		double pixel = 1.5; ///< detector pixel size (mm)
		int frames = 4;
		double arc = 360.0;
		double start = 0.0;
		/// Horizontal shift of the principal point in pixels (positive: towards larger columns), for offset
		/// detectors.
		double offsetPixels = 0.0;

		/// The column and row of the principal point (the source's projection).
		double principalU() const { return (width - 1) / 2.0 + offsetPixels; }
		double principalV() const { return (height - 1) / 2.0; }

		double angle(int i) const { return (start + arc * i / frames) * std::numbers::pi / 180.0; }
		/// The viewing direction of frame i (source towards detector).
		Eigen::Vector3d direction(int i) const { return {std::cos(angle(i)), std::sin(angle(i)), 0.0}; }
		Eigen::Vector3d source(int i) const { return -sod * direction(i); }
		/// World to camera: rows are the detector's column and row directions and the viewing direction.
		Eigen::Matrix3d rotation(int i) const
		{
			const Eigen::Vector3d z = direction(i);
			const Eigen::Vector3d y(0, 0, -1);
			Eigen::Matrix3d r;
			r.row(0) = y.cross(z);
			r.row(1) = y;
			r.row(2) = z;
			return r;
		}
		Eigen::Matrix3d intrinsics() const
		{
			Eigen::Matrix3d k = Eigen::Matrix3d::Identity();
			k(0, 0) = k(1, 1) = sdd / pixel;
			k(0, 2) = principalU();
			k(1, 2) = principalV();
			return k;
		}
		/// The pinhole matrix world -> detector pixel (homogeneous) of frame i.
		Eigen::Matrix<double, 3, 4> projectionMatrix(int i) const
		{
			Eigen::Matrix<double, 3, 4> p;
			p.leftCols<3>() = intrinsics() * rotation(i);
			p.col(3) = intrinsics() * (-rotation(i) * source(i));
			return p;
		}
		/// The centre of detector pixel (u, v) of frame i in world coordinates: source(i) + sdd · direction(i)
		/// plus the offsets along the rows 0 and 1 of rotation(i). Tests call it for every pixel of every frame,
		/// so it is written out in plain numbers (the same operations as the vector form, the same values).
		Eigen::Vector3d pixelPoint(int i, double u, double v) const
		{
			const double a = angle(i);
			const double z[3] = {std::cos(a), std::sin(a), 0.0}, y[3] = {0.0, 0.0, -1.0};
			const double across[3] = {y[1] * z[2] - y[2] * z[1], y[2] * z[0] - y[0] * z[2], y[0] * z[1] - y[1] * z[0]};
			const double du = (u - principalU()) * pixel, dv = (v - principalV()) * pixel;
			Eigen::Vector3d p;
			for (int k = 0; k < 3; ++k)
				p[k] = -sod * z[k] + sdd * z[k] + du * across[k] + dv * y[k];
			return p;
		}

		/// The projection set of the scan (values f, zero without), with per-frame geometry in modern mode.
		std::unique_ptr<SharedImageSet> makeProjections(PixelType type = PixelType::Float, bool cylindrical = false, const Fill& f = {}) const
		{
			auto set = makeImages(frames, width, height, 1, type, f);
			CT::Utils::makeConeBeamData(*set);
			ConeBeamMetadata::get(*set).enableModernGeometry();
			for (int i = 0; i < frames; ++i)
			{
				const bool placed = GeometryUtils::applyFullGeometryRepresentation(*set,
					GeometryUtils::frameGeometryFromOpenCVMatrixComponents(intrinsics(), rotation(i), -rotation(i) * source(i),
						Eigen::Vector2d(pixel, pixel), Eigen::Vector2i(width, height)),
					i);
				if (!placed)
					throw std::runtime_error("The scan's frame geometry was refused");
			}
			if (cylindrical)
				DetectorPropertiesDataComponent::getOrCreate(*set).p_curvature = DetectorPropertiesDataComponent::CYLINDRICAL;
			return set;
		}
	};

	/// An ellipsoid: centre, semi-axes (mm), rotation about z (degrees). With equal axes, a ball.
	struct Ellipsoid
	{
		Eigen::Vector3d centre = Eigen::Vector3d::Zero();
		Eigen::Vector3d axes = Eigen::Vector3d::Constant(10.0);
		double angle = 0.0;

		/// World to the unit ball's coordinates.
		Eigen::Matrix3d toUnit() const
		{
			const double a = angle * std::numbers::pi / 180.0;
			Eigen::Matrix3d r;
			r << std::cos(a), std::sin(a), 0, -std::sin(a), std::cos(a), 0, 0, 0, 1;
			return axes.cwiseInverse().asDiagonal() * r;
		}
		/// Whether the point lies inside, and the length of the segment from a to b that lies inside: the unit
		/// ball's test and root interval, in plain numbers (tests call them for every pixel or voxel).
		bool inside(const Eigen::Vector3d& p) const { return PlainRays::UnitMap(toUnit(), centre).inside(p.data()); }
		double chord(const Eigen::Vector3d& a, const Eigen::Vector3d& b) const
		{
			return PlainRays::UnitMap(toUnit(), centre).chord(a.data(), b.data());
		}
		/// The same ellipsoid with every semi-axis changed by the amount (at least 0.01 mm).
		Ellipsoid grown(double by) const
		{
			Ellipsoid e = *this;
			e.axes = (axes.array() + by).max(0.01);
			return e;
		}
	};

	/// A float volume set of images n^3 voxels of the spacing, centred at the world origin, holding value times
	/// the fraction of each voxel inside the ellipsoid (4^3 sub-samples).
	inline std::unique_ptr<SharedImageSet> makePhantom(int n, double spacing, const Ellipsoid& e, double value, int images = 1)
	{
		// The ellipsoid's map is made once and applied in plain arithmetic: in the unoptimised test build the
		// sampling took most of a small reconstruction test's time otherwise. Zeros need no sampling.
		const Eigen::Matrix3d unit = e.toUnit();
		double m[3][3];
		for (int r = 0; r < 3; ++r)
			for (int j = 0; j < 3; ++j)
				m[r][j] = unit(r, j);
		const double c = (n - 1) / 2.0;
		auto set = makeImages(images, n, n, n, PixelType::Float, [&](int, size_t k) {
			if (value == 0.0)
				return 0.0;
			const int x = int(k % size_t(n)), y = int((k / size_t(n)) % size_t(n)), z = int(k / (size_t(n) * size_t(n)));
			int count = 0;
			for (int s = 0; s < 64; ++s)
			{
				const double p[3] = {(x - c + ((s % 4) + 0.5) / 4 - 0.5) * spacing - e.centre.x(),
					(y - c + (((s / 4) % 4) + 0.5) / 4 - 0.5) * spacing - e.centre.y(), (z - c + ((s / 16) + 0.5) / 4 - 0.5) * spacing - e.centre.z()};
				double norm = 0.0;
				for (int r = 0; r < 3; ++r)
				{
					const double q = m[r][0] * p[0] + m[r][1] * p[1] + m[r][2] * p[2];
					norm += q * q;
				}
				count += norm <= 1.0 ? 1 : 0;
			}
			return value * count / 64.0;
		});
		for (int i = 0; i < images; ++i)
			set->get(i)->setSpacing(Eigen::Vector3d::Constant(spacing), true);
		return set;
	}
}
