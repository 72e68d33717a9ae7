#pragma once

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/FullGeometryRepresentation.h"
#include "ct/data/GeometryGeneratorRegistration.h"
#include "ct/data/GeometryUtils.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

namespace Ostrelan::CT::ScanTest
{
	/// A circular cone-beam scan about the world z axis with a flat detector whose rows run along −z; the
	/// principal point may be shifted horizontally (offset detector). Every ray of the test's reference is
	/// computed here, independently of the system's projector.
	struct CircularScan
	{
		double sod = 500.0;
		double sdd = 1000.0;
		int width = 96;
		int height = 96;
		double pixel = 1.0;
		int frames = 180;
		double arc = 360.0;
		double startAngle = 0.0;
		/// Horizontal shift of the principal point in pixels (positive: towards larger columns).
		double offsetPixels = 0.0;

		double angle(int i) const { return (startAngle + arc * i / frames) * M_PI / 180.0; }
		Eigen::Vector3d direction(int i) const { return {std::cos(angle(i)), std::sin(angle(i)), 0.0}; }
		Eigen::Vector3d source(int i) const { return -sod * direction(i); }
		Eigen::Matrix3d rotation(int i) const
		{
			const Eigen::Vector3d z = direction(i);
			const Eigen::Vector3d y(0, 0, -1);
			const Eigen::Vector3d x = y.cross(z);
			Eigen::Matrix3d r;
			r.row(0) = x;
			r.row(1) = y;
			r.row(2) = z;
			return r;
		}
		double principalU() const { return (width - 1) / 2.0 + offsetPixels; }
		double principalV() const { return (height - 1) / 2.0; }
		/// The centre of detector pixel (u, v) of frame i in world coordinates.
		Eigen::Vector3d pixelPoint(int i, double u, double v) const
		{
			const Eigen::Matrix3d r = rotation(i);
			return source(i) + sdd * direction(i) + (u - principalU()) * pixel * Eigen::Vector3d(r.row(0)) +
				   (v - principalV()) * pixel * Eigen::Vector3d(r.row(1));
		}

		/// Float projections of the scan (modern per-frame geometry), frame i pixel (u, v) filled by f.
		std::unique_ptr<SharedImageSet> makeProjections(const std::function<double(int, int, int)>& f = nullptr,
			PixelType type = PixelType::Float) const
		{
			registerGeometryGenerators();
			auto set = std::make_unique<SharedImageSet>();
			for (int i = 0; i < frames; ++i)
			{
				auto mem = MemImage::create(ImageDescriptor(type, width, height));
				if (f)
					dispatchPixelType(type, [&](auto tag) {
						using T = decltype(tag);
						T* p = static_cast<TypedImage<T>*>(mem.get())->pointer();
						for (int v = 0; v < height; ++v)
							for (int u = 0; u < width; ++u)
								p[size_t(v) * width + u] = static_cast<T>(f(i, u, v));
					});
				set->add(std::make_shared<SharedImage>(std::move(mem)));
			}
			Utils::makeConeBeamData(*set);
			ConeBeamMetadata::get(*set).enableModernGeometry();
			for (int i = 0; i < frames; ++i)
			{
				Eigen::Matrix3d k = Eigen::Matrix3d::Identity();
				k(0, 0) = k(1, 1) = sdd / pixel;
				k(0, 2) = principalU();
				k(1, 2) = principalV();
				const Eigen::Vector3d t = -rotation(i) * source(i);
				GeometryUtils::applyFullGeometryRepresentation(*set,
					GeometryUtils::frameGeometryFromOpenCVMatrixComponents(k, rotation(i), t, Eigen::Vector2d(pixel, pixel),
						Eigen::Vector2i(width, height)),
					i);
			}
			return set;
		}
	};

	/// Length of the segment from a to b inside the sphere (centre, radius).
	inline double sphereChord(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& centre, double radius)
	{
		const Eigen::Vector3d d = (b - a).normalized();
		const Eigen::Vector3d m = a - centre;
		const double p = m.dot(d);
		const double disc = p * p - (m.squaredNorm() - radius * radius);
		return disc > 0.0 ? 2.0 * std::sqrt(disc) : 0.0;
	}

	/// A float volume of n^3 voxels of the spacing, centred at the world origin, filled with value.
	inline std::unique_ptr<SharedImageSet> makeVolume(int n, double spacing, double value = 0.0)
	{
		auto mem = TypedImage<float>::create(n, n, n, 1);
		std::fill(mem->pointer(), mem->pointer() + mem->size(), float(value));
		auto image = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem)));
		image->setSpacing(Eigen::Vector3d::Constant(spacing), true);
		auto set = std::make_unique<SharedImageSet>();
		set->add(image);
		return set;
	}

	/// World position of voxel (x, y, z) of a volume centred at the origin.
	inline Eigen::Vector3d voxelCentre(int n, double spacing, int x, int y, int z)
	{
		const double c = (n - 1) / 2.0;
		return Eigen::Vector3d(x - c, y - c, z - c) * spacing;
	}
}
