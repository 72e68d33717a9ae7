// The X-ray 2D/3D registration with its default settings (three levels, local NCC, Global mode) started at
// the true pose on exact shots: line integrals of the registration fixture's five ellipsoids along the rays
// of a C-arm described here on its own terms (source, detector centre and axes per frame), not through the
// project's projection matrices, and a volume that holds the same ellipsoids with partial-volume voxels.
//
// How far such a run moves from the truth depends on whether the shots are sharper than the DRRs, not on
// the search: a DRR is the projection of the voxel grid read trilinearly, a blurred and slightly
// anisotropic copy of the phantom, and the local NCC of a sharp shot and a blurred DRR peaks a little off
// the truth. Figures of runs from the truth (mm / degrees, each ending at a level-0 similarity above the
// truth's):
//   128² shots at pixel centres: 2 mm voxels 0.03 / 0.19 (binary voxels 0.03 / 0.31, 8³ sub-samples as
//   3³), 1.5 mm 0.02 / 0.08, 1 mm 0.01 / 0.03; averaged over the pixel area, 2 mm voxels 0.03 / 0.20.
//   64² shots with 2 mm voxels: at pixel centres 0.06 / 0.22, averaged over the pixel area 0.04 / 0.05
//   (binary voxels 0.05 / 0.41); with 1 mm voxels at pixel centres 0.02 / 0.18.
// Shots rendered by the projector from a 1 mm volume and registered with the 2 mm one end 0.18° off as
// exact ones do, and blurring exact 128² shots towards the DRRs' resolution shrinks the offset (0.11° at
// σ 0.6 px, 0.05° at 1 px).
#include "ct/registration/XRay2D3DRegistrationAlgorithm.h"

#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/PlainRays.h"
#include "tests/ct/registration/RegistrationFixture.h"


#include "host/lib/GlImage.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <iostream>
#include <numbers>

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
			// The map in plain numbers: the loops below take most of the test's time otherwise in the
			// unoptimised test build.
			const PlainRays::UnitMap m(q.toUnit(), q.centre);
			// A voxel is wholly on one side when its centre's unit-sphere radius is off 1 by more than this.
			const double margin = std::sqrt(3.0) / 2.0 * voxel / q.axes.minCoeff();
			const auto radius2 = [&](const double p[3]) {
				const double v[3] = {p[0] - m.c[0], p[1] - m.c[1], p[2] - m.c[2]};
				double unit[3];
				m.apply(v, unit);
				return unit[0] * unit[0] + unit[1] * unit[1] + unit[2] * unit[2];
			};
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
						const double c[3] = {(x - half) * voxel, (y - half) * voxel, (z - half) * voxel};
						const double r = std::sqrt(radius2(c));
						double fraction = r + margin <= 1.0 ? 1.0 : 0.0;
						if (std::abs(r - 1.0) < margin)
						{
							int count = 0;
							for (int s = 0; s < 27; ++s)
							{
								const double step[3] = {double(s % 3 - 1), double(s / 3 % 3 - 1), double(s / 9 - 1)};
								const double p[3] = {c[0] + voxel / 3.0 * step[0], c[1] + voxel / 3.0 * step[1], c[2] + voxel / 3.0 * step[2]};
								count += radius2(p) <= 1.0;
							}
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
			const Eigen::Matrix3d turn = Eigen::AngleAxisd(-theta * std::numbers::pi / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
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

	/// Two shots over 90° at the fixture's true pose whose pixels are the ellipsoids' line integrals from the
	/// source to the C-arm's detector, averaged over rays² points spread evenly over the pixel's area (1: its
	/// centre only); the set's geometry is the fixture's, left at the truth.
	std::unique_ptr<SharedImageSet> exactShots(int pixels, int rays)
	{
		auto set = std::make_unique<SharedImageSet>();
		ImageDescriptor d(PixelType::Float, pixels, pixels);
		d.setSpacing(Fx::kDetectorSize / pixels, Fx::kDetectorSize / pixels, 1.0, true);
		for (int f = 0; f < 2; ++f)
			set->add(std::unique_ptr<MemImage>(TypedImage<float>::create(d)));
		CT::Utils::makeConeBeamData(*set);
		ConeBeamGeometry& g = ConeBeamMetadata::get(*set).geometry();
		Fx::setGeometry(g, 90.0, Fx::kTruth);
		g.m_framePars.resize(2);

		// Each ellipsoid in its unit-sphere coordinates, where a chord is the root interval of a quadratic. In
		// plain numbers: the loops below take most of the test's time otherwise in the unoptimised test build.
		const PlainRays::InverseClip worldToVolume(Fx::truthIso().inverse());
		const auto toVolume = [&](const double p[3], double out[3]) {
			for (int r = 0; r < 3; ++r)
				out[r] = worldToVolume.m[r][0] * p[0] + worldToVolume.m[r][1] * p[1] + worldToVolume.m[r][2] * p[2] + worldToVolume.m[r][3];
		};
		struct Unit
		{
			PlainRays::UnitMap m;
			double density;
		};
		std::vector<Unit> units;
		for (const Fx::Ellipsoid& q : Fx::phantom())
			units.push_back({PlainRays::UnitMap(q.toUnit(), q.centre), q.density});
		const double pitch = Fx::kDetectorSize / pixels;
		for (int f = 0; f < 2; ++f)
		{
			const CArm arm(f * 90.0);
			const double armSource[3] = {arm.source.x(), arm.source.y(), arm.source.z()};
			const double centre[3] = {arm.centre.x(), arm.centre.y(), arm.centre.z()};
			const double across[3] = {arm.across.x(), arm.across.y(), arm.across.z()};
			const double down[3] = {arm.down.x(), arm.down.y(), arm.down.z()};
			double source[3];
			toVolume(armSource, source);
			std::vector<std::array<double, 3>> sourceInUnit;
			for (const Unit& q : units)
			{
				const double v[3] = {source[0] - q.m.c[0], source[1] - q.m.c[1], source[2] - q.m.c[2]};
				std::array<double, 3> p;
				q.m.apply(v, p.data());
				sourceInUnit.push_back(p);
			}
			auto* image = static_cast<TypedImage<float>*>(set->mem(f));
			for (int v = 0; v < pixels; ++v)
				for (int u = 0; u < pixels; ++u)
				{
					double sum = 0.0;
					for (int k = 0; k < rays * rays; ++k)
					{
						const double du = (k % rays + 0.5) / rays - 0.5, dv = (k / rays + 0.5) / rays - 0.5;
						// CArm::pixel, term by term.
						const double a = (u + du + 0.5) * pitch - Fx::kDetectorSize / 2.0, b = (v + dv + 0.5) * pitch - Fx::kDetectorSize / 2.0;
						double world[3], point[3];
						for (int j = 0; j < 3; ++j)
							world[j] = centre[j] + a * across[j] + b * down[j];
						toVolume(world, point);
						const double ray[3] = {point[0] - source[0], point[1] - source[1], point[2] - source[2]};
						const double length = std::sqrt(ray[0] * ray[0] + ray[1] * ray[1] + ray[2] * ray[2]);
						for (size_t e = 0; e < units.size(); ++e)
						{
							const std::array<double, 3>& p = sourceInUnit[e];
							double dir[3];
							units[e].m.apply(ray, dir);
							const double qa = dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2];
							const double qb = 2.0 * (p[0] * dir[0] + p[1] * dir[1] + p[2] * dir[2]);
							const double qc = (p[0] * p[0] + p[1] * p[1] + p[2] * p[2]) - 1.0;
							const double disc = qb * qb - 4.0 * qa * qc;
							if (disc > 0.0)
							{
								const double t0 = std::max(0.0, (-qb - std::sqrt(disc)) / (2.0 * qa));
								const double t1 = std::min(1.0, (-qb + std::sqrt(disc)) / (2.0 * qa));
								if (t1 > t0)
									sum += units[e].density * (t1 - t0) * length;
							}
						}
					}
					(*image)[size_t(v) * size_t(pixels) + size_t(u)] = float(sum / (rays * rays));
				}
			set->get(f)->setDirtyMem();
		}
		return set;
	}
}

// A point of the C-arm's pixel ray lands on that pixel's centre through the shots' projection matrix; the
// default run from the truth keeps it within 0.1 mm / 0.1° where the shots are no sharper than the DRRs:
// 128² shots at their pixel centres with 1 mm voxels, 64² shots over their pixel area (as a detector
// integrates) with the fixture's 2 mm voxels.
TEST(XRay2D3DRegistrationFromTruth, StartedAtTheTruthOnExactShotsStaysThere)
{
	PluginTest::ensurePlugin();
	const Eigen::Matrix4d truth = Fx::truthIso();
	struct Case
	{
		const char* name;
		int pixels, rays, voxels;
		double voxel;
	};
	for (const Case& c : {Case{"128² shots at pixel centres, 1 mm voxels", 128, 1, 96, 1.0},
						  Case{"64² shots over the pixel area, 2 mm voxels", 64, 4, 48, 2.0}})
	{
		SCOPED_TRACE(c.name);
		std::unique_ptr<SharedImageSet> shots = exactShots(c.pixels, c.rays);
		for (int f = 0; f < shots->size(); ++f)
		{
			// The projection matrix maps volume coordinates; the C-arm is described in the world. Pixels run
			// from the clip plane's −1 to +1 across, row 0 at clip y = +1.
			const Eigen::Matrix4d clip = GeometryUtils::matrixGlToImage(*shots, f) * truth.inverse();
			const CArm arm(f * 90.0);
			const int last = c.pixels - 1;
			for (const auto& [u, v] : {std::pair{0, 0}, std::pair{last, 0}, std::pair{0, last}, std::pair{17, last / 2 + 3}})
			{
				const Eigen::Vector3d p = arm.source + 0.6 * (arm.pixel(u, v, c.pixels) - arm.source);
				const Eigen::Vector4d q = clip * p.homogeneous();
				EXPECT_NEAR((q.x() / q.w() + 1.0) / 2.0 * c.pixels - 0.5, u, 1e-6) << "frame " << f;
				EXPECT_NEAR((1.0 - q.y() / q.w()) / 2.0 * c.pixels - 0.5, v, 1e-6) << "frame " << f;
			}
		}
		std::unique_ptr<SharedImageSet> volume = partialVolume(c.voxels, c.voxel);
		ASSERT_NE(volume->gl(-1), nullptr);
		XRay2D3DRegistrationAlgorithm algo(*shots, *volume);
		algo.compute();
		ASSERT_EQ(algo.status(), 0);
		const ConeBeamGeometry& g = ConeBeamMetadata::get(*shots).geometry();
		const double dt = Fx::translationError(g.isoMatrix(), truth), dr = Fx::rotationError(g.isoMatrix(), truth);
		std::cout << c.name << ", from the truth: error " << dt << " mm, " << dr << " deg\n";
		EXPECT_LE(dt, 0.1);
		EXPECT_LE(dr, 0.1);
	}
}
