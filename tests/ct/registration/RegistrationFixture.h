#pragma once
// The 2D/3D registration fixture: a CT volume of five ellipsoids and X-ray shots in the legacy geometry
// whose pixels are the phantom's exact line integrals along the rays of the shots' world-to-clip matrices
// (no projector involved), with the error measures of a registration result.
#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/GeometryUtils.h"
#include "tests/ct/PlainRays.h"

#include "host/lib/Pose.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "tests/common/SegmentChords.h"

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <vector>
#include <numbers>

namespace Ostrelan::CT::RegistrationFixture
{
	/// The exact line integral of a unit box, for shots of mesh phantoms.
	using Ostrelan::TestSupport::boxChord;

	constexpr int kVolume = 48;        ///< voxels per axis
	constexpr double kVoxel = 2.0;     ///< mm
	constexpr int kDetector = 96;      ///< pixels per axis of the default shots
	constexpr double kPixel = 2.5;     ///< mm, pixel of the default shots
	/// The detector's side (mm), the same whatever the pixel count of the shots.
	constexpr double kDetectorSize = kDetector * kPixel;
	/// The true iso parameters 9 to 14 (mm, mm, mm, degrees, degrees, degrees).
	constexpr std::array<double, 6> kTruth = {4.0, -3.0, 2.0, 3.0, -2.0, 4.0};

	/// An ellipsoid of constant density (per mm), turned by Euler angles (degrees, the host pose order).
	struct Ellipsoid
	{
		Eigen::Vector3d centre;
		Eigen::Vector3d axes;
		Eigen::Vector3d angles;
		double density;

		Eigen::Matrix3d toUnit() const { return axes.cwiseInverse().asDiagonal() * Pose::eulerToMat(angles).transpose(); }
		bool inside(const Eigen::Vector3d& p) const { return PlainRays::UnitMap(toUnit(), centre).inside(p.data()); }
		/// Length of the segment from a to b inside the ellipsoid.
		double chord(const Eigen::Vector3d& a, const Eigen::Vector3d& b) const
		{
			return PlainRays::UnitMap(toUnit(), centre).chord(a.data(), b.data());
		}
	};

	/// Five ellipsoids of different sizes, densities and orientations, none centred, no two alike.
	inline std::vector<Ellipsoid> phantom(const Eigen::Vector3d& shift = Eigen::Vector3d::Zero())
	{
		std::vector<Ellipsoid> e = {
			{{-12, 8, 5}, {20, 12, 9}, {10, 20, 30}, 0.02},
			{{15, -10, -8}, {10, 7, 14}, {-25, 5, 60}, 0.035},
			{{5, 18, -15}, {6, 11, 6}, {40, -30, 10}, 0.04},
			{{-14, -16, 12}, {9, 5, 7}, {0, 45, -20}, 0.03},
			{{8, 4, 18}, {14, 6, 5}, {70, 15, -40}, 0.01},
		};
		for (Ellipsoid& x : e)
			x.centre += shift;
		return e;
	}

	/// A float CT volume of n³ voxels of the given side (mm) centred at the origin (identity world matrix),
	/// each voxel holding the density times the fraction of its 3³ sub-samples inside each ellipsoid.
	inline std::unique_ptr<SharedImageSet> makeVolume(const std::vector<Ellipsoid>& ellipsoids, int voxels, double side)
	{
		ImageDescriptor d(PixelType::Float, voxels, voxels, voxels);
		d.setSpacing(side, side, side, true);
		auto image = TypedImage<float>::create(d);
		std::fill(image->pointer(), image->pointer() + image->size(), 0.0f);
		const double half = (voxels - 1) / 2.0;
		for (const Ellipsoid& q : ellipsoids)
		{
			// Only the voxels of the ellipsoid's bounding cube (its largest semi-axis) are sampled, with the map in
			// plain numbers (the same values; Eigen's small expressions take seconds here in the unoptimised build).
			const PlainRays::UnitMap m(q.toUnit(), q.centre);
			const double reach = q.axes.maxCoeff() + side;
			int lo[3], hi[3];
			for (int k = 0; k < 3; ++k)
			{
				lo[k] = std::max(0, int(std::floor((q.centre[k] - reach) / side + half)));
				hi[k] = std::min(voxels - 1, int(std::ceil((q.centre[k] + reach) / side + half)));
			}
			for (int z = lo[2]; z <= hi[2]; ++z)
				for (int y = lo[1]; y <= hi[1]; ++y)
					for (int x = lo[0]; x <= hi[0]; ++x)
					{
						int count = 0;
						for (int s = 0; s < 27; ++s)
						{
							const double p[3] = {(x - half + (s % 3 - 1) / 3.0) * side, (y - half + (s / 3 % 3 - 1) / 3.0) * side,
												 (z - half + (s / 9 - 1) / 3.0) * side};
							count += m.inside(p);
						}
						(*image)[(size_t(z) * voxels + size_t(y)) * voxels + size_t(x)] += float(q.density * count / 27.0);
					}
		}
		auto set = std::make_unique<SharedImageSet>(std::unique_ptr<MemImage>(std::move(image)));
		set->setModality(Data::CT);
		return set;
	}

	/// The fixture's 48³ volume of 2 mm voxels of the phantom.
	inline std::unique_ptr<SharedImageSet> makeVolume() { return makeVolume(phantom(), kVolume, kVoxel); }

	/// The legacy geometry of the fixture: SDD 1000 mm, SPD 600 mm, a 240 mm (kDetectorSize) detector, "Reconstruction
	/// Size" 200 mm, frames spread over the arc (degrees), iso parameters 9 to 14 as given.
	inline void setGeometry(ConeBeamGeometry& g, double arc, const std::array<double, 6>& iso)
	{
		g.m_pars[ConeBeamGeometry::SourceDetDistance] = 1000.0;
		g.m_pars[ConeBeamGeometry::SourcePatDistance] = 600.0;
		g.m_pars[ConeBeamGeometry::DetSizeX] = kDetectorSize;
		g.m_pars[ConeBeamGeometry::DetSizeY] = kDetectorSize;
		g.m_pars[ConeBeamGeometry::ReconSize] = 200.0;
		g.m_pars[ConeBeamGeometry::AngleRange] = arc;
		for (int i = 0; i < 6; ++i)
			g.m_pars[size_t(9 + i)] = iso[size_t(i)];
		g.m_useMatrices = false;
	}

	/// The exact line integral of the ellipsoids along the ray of pixel (u, v) of a world-to-clip matrix
	/// (image row 0 at the top, clip y = +1, as the projector writes), from the near to the far plane.
	inline double lineIntegral(const Eigen::Matrix4d& inverseClip, int width, int height, double u, double v,
							   const std::vector<Ellipsoid>& e)
	{
		const double x = (u + 0.5) / width * 2.0 - 1.0, y = 1.0 - (v + 0.5) / height * 2.0;
		const Eigen::Vector4d n = inverseClip * Eigen::Vector4d(x, y, -1.0, 1.0);
		const Eigen::Vector4d f = inverseClip * Eigen::Vector4d(x, y, 1.0, 1.0);
		const Eigen::Vector3d a = n.head<3>() / n.w(), b = f.head<3>() / f.w();
		double sum = 0.0;
		for (const Ellipsoid& q : e)
			sum += q.density * q.chord(a, b);
		return sum;
	}

	/// The analytic shot of frame i of the set through its current geometry.
	inline std::vector<float> analyticShot(const SharedImageSet& shots, int frame, int width, int height,
										   const std::vector<Ellipsoid>& e, const Eigen::Matrix4d& volumeToWorld = Eigen::Matrix4d::Identity())
	{
		// lineIntegral's sums in plain numbers (the same values): a shot's many rays take seconds otherwise in
		// the unoptimised test build.
		const PlainRays::InverseClip inverse((GeometryUtils::matrixGlToImage(shots, frame) * volumeToWorld.inverse()).inverse());
		std::vector<PlainRays::UnitMap> units;
		for (const Ellipsoid& q : e)
			units.emplace_back(q.toUnit(), q.centre);
		std::vector<float> out(size_t(width) * size_t(height));
		for (int v = 0; v < height; ++v)
			for (int u = 0; u < width; ++u)
			{
				double a[3], b[3];
				PlainRays::clipRay(inverse.m, width, height, u, v, a, b);
				double sum = 0.0;
				for (size_t k = 0; k < e.size(); ++k)
					sum += e[k].density * units[k].chord(a, b);
				out[size_t(v) * size_t(width) + size_t(u)] = float(sum);
			}
		return out;
	}

	/// Shots of the phantom: frames over the arc, the truth geometry while rendering, then left at the truth.
	/// frameIso: per-frame iso matrices of the truth (empty: none). pixels: pixels per axis; the detector
	/// keeps its side kDetectorSize, so more pixels make smaller ones (128: 1.875 mm).
	/// ellipsoids: the phantom whose shots they are (empty: the fixture's).
	inline std::unique_ptr<SharedImageSet> makeShots(int frames, double arc, const std::vector<Eigen::Matrix4d>& frameIso = {},
													 int pixels = kDetector, const std::vector<Ellipsoid>& ellipsoids = {})
	{
		auto set = std::make_unique<SharedImageSet>();
		ImageDescriptor d(PixelType::Float, pixels, pixels);
		const double pixel = kDetectorSize / pixels;
		d.setSpacing(pixel, pixel, 1.0, true);
		for (int i = 0; i < frames; ++i)
			set->add(std::unique_ptr<MemImage>(TypedImage<float>::create(d)));
		Utils::makeConeBeamData(*set);
		ConeBeamGeometry& g = ConeBeamMetadata::get(*set).geometry();
		setGeometry(g, arc, kTruth);
		g.m_framePars.resize(frames);
		for (size_t i = 0; i < frameIso.size(); ++i)
			g.m_framePars.setIsoMatrix(int(i), frameIso[i]);
		const std::vector<Ellipsoid> e = ellipsoids.empty() ? phantom() : ellipsoids;
		for (int i = 0; i < frames; ++i)
		{
			const std::vector<float> values = analyticShot(*set, i, pixels, pixels, e);
			auto* image = static_cast<TypedImage<float>*>(set->mem(i));
			std::copy(values.begin(), values.end(), image->pointer());
			set->get(i)->setDirtyMem();
		}
		return set;
	}

	/// The iso matrix of the true pose (kTruth) over the fixture's two-shot arc.
	inline Eigen::Matrix4d truthIso()
	{
		ConeBeamGeometry g;
		setGeometry(g, 90.0, kTruth);
		return g.isoMatrix();
	}

	/// The iso matrix moved by t mm in a random direction and turned by theta degrees about a random axis
	/// (the move applied on the left).
	inline Eigen::Matrix4d perturbed(const Eigen::Matrix4d& iso, double t, double theta, std::mt19937& rng)
	{
		std::normal_distribution<double> n(0.0, 1.0);
		// One draw at a time, the last component first: the evaluation order of a call's arguments is the
		// compiler's choice, and the starts of the tables were fixed with the draws in this order.
		const auto draw = [&]() {
			const double z = n(rng), y = n(rng), x = n(rng);
			return Eigen::Vector3d(x, y, z).normalized();
		};
		const Eigen::Vector3d dir = draw();
		const Eigen::Vector3d axis = draw();
		Eigen::Matrix4d move = Eigen::Matrix4d::Identity();
		move.block<3, 3>(0, 0) = Eigen::AngleAxisd(theta * std::numbers::pi / 180.0, axis).toRotationMatrix();
		move.block<3, 1>(0, 3) = t * dir;
		return move * iso;
	}

	/// Distance (mm) of the volume centre's images under two iso matrices.
	inline double translationError(const Eigen::Matrix4d& found, const Eigen::Matrix4d& truth)
	{
		return (found.block<3, 1>(0, 3) - truth.block<3, 1>(0, 3)).norm();
	}
	/// Angle (degrees) of the relative rotation of two iso matrices.
	inline double rotationError(const Eigen::Matrix4d& found, const Eigen::Matrix4d& truth)
	{
		const Eigen::Matrix3d r = found.block<3, 3>(0, 0) * truth.block<3, 3>(0, 0).transpose();
		return std::acos(std::clamp((r.trace() - 1.0) / 2.0, -1.0, 1.0)) * 180.0 / std::numbers::pi;
	}
}
