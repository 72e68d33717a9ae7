// The X-ray 2D/3D registration with its default settings (three levels, local NCC, Global mode) started at
// the true pose on exact shots: line integrals of the registration fixture's five ellipsoids along the rays
// of a C-arm described here on its own terms (source, detector centre and axes per frame), not through the
// project's projection matrices, and a volume that holds the same ellipsoids with partial-volume voxels.
//
// How far such a run moves from the truth depends on how the resolutions of the DRR and of the shots
// compare, not on the search: the DRR is the projection of the voxel grid read trilinearly, a blurred and
// slightly anisotropic copy of the phantom, while the exact shots are sharp. Measured on 128² shots from the
// truth (mm / degrees): 2 mm voxels 0.03 / 0.19 (binary voxels 0.03 / 0.31, 8³ sub-samples the same as 3³),
// 1.5 mm 0.02 / 0.08, 1 mm 0.01 / 0.03, each time at a level-0 similarity above the truth's; shots rendered
// by the projector from a 1 mm volume and registered with the 2 mm one end 0.18° off as the exact ones do,
// and blurring the exact shots towards the DRR's resolution shrinks the offset. So the volume here has
// 1 mm voxels, at which the run keeps the truth within 0.1 mm / 0.1°.
#include "ct/registration/XRay2D3DRegistrationAlgorithm.h"

#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/registration/RegistrationFixture.h"

#include "ct/registration/Gl2D3DRegistration.h"

#include "host/lib/GlImage.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>

using namespace Ostrelan;
using namespace Ostrelan::CT;
namespace Fx = Ostrelan::CT::RegistrationFixture;

namespace
{
	constexpr int kFinePixels = 128;   ///< pixels per axis of the shots (1.875 mm on the 240 mm detector)
	constexpr int kFineVolume = 96;    ///< voxels per axis of the 1 mm volume
	constexpr double kFineVoxel = 1.0; ///< mm

	/// An N³ float volume centred at the origin holding the fixture's ellipsoids: each voxel the density
	/// times the fraction of its 3³ sub-samples inside. Only voxels near an ellipsoid's surface are
	/// sub-sampled; the others are wholly inside or outside.
	std::unique_ptr<SharedImageSet> partialVolume(int n, double voxel)
	{
		ImageDescriptor d(PixelType::Float, n, n, n);
		d.setSpacing(voxel, voxel, voxel, true);
		auto image = TypedImage<float>::create(d);
		std::fill(image->pointer(), image->pointer() + image->size(), 0.0f);
		const double half = (n - 1) / 2.0;
		for (const Fx::Ellipsoid& q : Fx::phantom())
		{
			const Eigen::Matrix3d m = q.toUnit();
			// A voxel is wholly on one side when its centre's unit-sphere radius is off 1 by more than this.
			const double margin = std::sqrt(3.0) / 2.0 * voxel / q.axes.minCoeff();
			const auto radius2 = [&](const Eigen::Vector3d& p) { return (m * (p - q.centre)).squaredNorm(); };
			const double reach = q.axes.maxCoeff() + voxel;
			int lo[3], hi[3];
			for (int k = 0; k < 3; ++k)
			{
				lo[k] = std::max(0, int(std::floor((q.centre[k] - reach) / voxel + half)));
				hi[k] = std::min(n - 1, int(std::ceil((q.centre[k] + reach) / voxel + half)));
			}
			for (int z = lo[2]; z <= hi[2]; ++z)
				for (int y = lo[1]; y <= hi[1]; ++y)
					for (int x = lo[0]; x <= hi[0]; ++x)
					{
						const Eigen::Vector3d c((x - half) * voxel, (y - half) * voxel, (z - half) * voxel);
						const double r = std::sqrt(radius2(c));
						double fraction = r + margin <= 1.0 ? 1.0 : 0.0;
						if (std::abs(r - 1.0) < margin)
						{
							int count = 0;
							for (int s = 0; s < 27; ++s)
								count += radius2(c + voxel / 3.0 * Eigen::Vector3d(s % 3 - 1, s / 3 % 3 - 1, s / 9 - 1)) <= 1.0;
							fraction = count / 27.0;
						}
						(*image)[(size_t(z) * size_t(n) + size_t(y)) * size_t(n) + size_t(x)] += float(q.density * fraction);
					}
		}
		auto set = std::make_unique<SharedImageSet>(std::unique_ptr<MemImage>(std::move(image)));
		set->setModality(Data::CT);
		return set;
	}

	/// The C-arm of the fixture's geometry at frame angle theta (degrees): the source turns about the world
	/// z axis at 600 mm from it, starting on +y; the flat detector faces it 1000 mm away, its rows running
	/// towards −x at angle 0 and its columns downwards along −z (row 0 at the top, +z).
	struct CArm
	{
		Eigen::Vector3d source, centre, across, down;

		explicit CArm(double theta)
		{
			const Eigen::Matrix3d turn = Eigen::AngleAxisd(-theta * M_PI / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
			source = turn * Eigen::Vector3d(0.0, 600.0, 0.0);
			centre = turn * Eigen::Vector3d(0.0, -400.0, 0.0);
			across = turn * Eigen::Vector3d(-1.0, 0.0, 0.0);
			down = Eigen::Vector3d(0.0, 0.0, -1.0);
		}
		/// The world position of the centre of pixel (u, v) of a pixels² image of the 240 mm detector.
		Eigen::Vector3d pixel(double u, double v, int pixels) const
		{
			const double pitch = Fx::kDetectorSize / pixels;
			return centre + ((u + 0.5) * pitch - Fx::kDetectorSize / 2.0) * across + ((v + 0.5) * pitch - Fx::kDetectorSize / 2.0) * down;
		}
	};

	/// Shots at the fixture's true pose whose pixels are the ellipsoids' line integrals from the source to
	/// the pixel centres of the C-arm above; the set's geometry is left at the truth.
	std::unique_ptr<SharedImageSet> exactShots(int pixels)
	{
		std::unique_ptr<SharedImageSet> set = Fx::makeShots(2, 90.0, {}, pixels);
		const Eigen::Matrix4d worldToVolume = Fx::truthIso().inverse();
		const auto toVolume = [&](const Eigen::Vector3d& p) { return (worldToVolume * p.homogeneous()).head<3>().eval(); };
		const std::vector<Fx::Ellipsoid> phantom = Fx::phantom();
		for (int f = 0; f < set->size(); ++f)
		{
			const CArm arm(f * 90.0);
			const Eigen::Vector3d source = toVolume(arm.source);
			auto* image = static_cast<TypedImage<float>*>(set->mem(f));
			for (int v = 0; v < pixels; ++v)
				for (int u = 0; u < pixels; ++u)
				{
					const Eigen::Vector3d end = toVolume(arm.pixel(u, v, pixels));
					double sum = 0.0;
					for (const Fx::Ellipsoid& q : phantom)
						sum += q.density * q.chord(source, end);
					(*image)[size_t(v) * size_t(pixels) + size_t(u)] = float(sum);
				}
			set->get(f)->setDirtyMem();
		}
		return set;
	}
}

TEST(XRay2D3DRegistrationFromTruth, ExactShotsOfAFineVolumeKeepTheTruth)
{
	PluginTest::ensurePlugin();
	std::unique_ptr<SharedImageSet> shots = exactShots(kFinePixels);
	// The shots' geometry sees the C-arm as it is described above: a point on the ray of a pixel centre
	// lands on that centre (the pixels run from the clip plane's −1 to +1 across, row 0 at clip y = +1).
	const Eigen::Matrix4d truth = Fx::truthIso();
	for (int f = 0; f < shots->size(); ++f)
	{
		// The projection matrix maps volume coordinates; the C-arm is described in the world.
		const Eigen::Matrix4d clip = GeometryUtils::matrixGlToImage(*shots, f) * truth.inverse();
		const CArm arm(f * 90.0);
		for (const auto& [u, v] : {std::pair{0, 0}, std::pair{kFinePixels - 1, 0}, std::pair{17, 90}, std::pair{64, 64}})
		{
			const Eigen::Vector3d p = arm.source + 0.6 * (arm.pixel(u, v, kFinePixels) - arm.source);
			const Eigen::Vector4d c = clip * p.homogeneous();
			EXPECT_NEAR((c.x() / c.w() + 1.0) / 2.0 * kFinePixels - 0.5, u, 1e-6) << "frame " << f;
			EXPECT_NEAR((1.0 - c.y() / c.w()) / 2.0 * kFinePixels - 0.5, v, 1e-6) << "frame " << f;
		}
	}
	std::unique_ptr<SharedImageSet> volume = partialVolume(kFineVolume, kFineVoxel);
	ASSERT_NE(volume->gl(-1), nullptr);

	ConeBeamGeometry& g = ConeBeamMetadata::get(*shots).geometry();
	XRay2D3DRegistrationAlgorithm algo(*shots, *volume);
	algo.compute();
	ASSERT_EQ(algo.status(), 0);
	const double dt = Fx::translationError(g.isoMatrix(), truth), dr = Fx::rotationError(g.isoMatrix(), truth);
	std::cout << "1 mm volume from the truth: error " << dt << " mm, " << dr << " deg\n";
	EXPECT_LE(dt, 0.1);
	EXPECT_LE(dr, 0.1);
}
