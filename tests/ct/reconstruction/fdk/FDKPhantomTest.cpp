#include "tests/ct/CircularScanTestUtils.h"
#include "tests/ct/PluginTestUtils.h"

#include "ct/reconstruction/fdk/FDK.h"
#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "ct/reconstruction/problems/LeastSquaresProblem.h"
#include "host/core/Log.h"
#include "host/lib/GlContextQuery.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace FDKPhantomTest
{
	namespace
	{
		constexpr double mu = 0.02;
		constexpr int n = 48;

		struct Sphere
		{
			double centre[3] = {0.0, 0.0, 0.0};
			double radius = 15.0;
		};

		/// The sphere's line integrals for every detector pixel of the scan, from the scan's own rays (plain
		/// arithmetic: this runs for every pixel of every frame).
		std::unique_ptr<SharedImageSet> sphereProjections(const ScanTest::CircularScan& scan, const Sphere& sphere)
		{
			auto set = scan.makeProjections();
			for (int i = 0; i < scan.frames; ++i)
			{
				// The frame's points in plain arrays too: Eigen's element access costs more than the sums below
				// in the unoptimised test build.
				const Eigen::Vector3d source = scan.source(i);
				const Eigen::Vector3d origin = scan.pixelPoint(i, 0.0, 0.0);
				const Eigen::Vector3d stepU = scan.pixelPoint(i, 1.0, 0.0) - origin, stepV = scan.pixelPoint(i, 0.0, 1.0) - origin;
				const double s[3] = {source.x(), source.y(), source.z()}, o[3] = {origin.x(), origin.y(), origin.z()};
				const double du[3] = {stepU.x(), stepU.y(), stepU.z()}, dv[3] = {stepV.x(), stepV.y(), stepV.z()};
				const double m[3] = {s[0] - sphere.centre[0], s[1] - sphere.centre[1], s[2] - sphere.centre[2]};
				const double mm = m[0] * m[0] + m[1] * m[1] + m[2] * m[2] - sphere.radius * sphere.radius;
				float* p = static_cast<TypedImage<float>*>(set->get(i)->mem())->pointer();
				for (int v = 0; v < scan.height; ++v)
					for (int u = 0; u < scan.width; ++u)
					{
						double d[3];
						for (int k = 0; k < 3; ++k)
							d[k] = o[k] + u * du[k] + v * dv[k] - s[k];
						const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
						const double b = (m[0] * d[0] + m[1] * d[1] + m[2] * d[2]) / len;
						const double disc = b * b - mm;
						p[size_t(v) * scan.width + u] = float(disc > 0.0 ? mu * 2.0 * std::sqrt(disc) : 0.0);
					}
				set->get(i)->setDirtyMem();
			}
			return set;
		}

		ScanTest::CircularScan phantomScan()
		{
			ScanTest::CircularScan scan;
			scan.sod = 500.0;
			scan.sdd = 1000.0;
			scan.width = 72;
			scan.height = 72;
			scan.pixel = 1.2;
			scan.frames = 120;
			scan.arc = 360.0;
			return scan;
		}

		struct Quality
		{
			/// Mean within a third of the radius around the sphere's centre.
			double centralMean = 0.0;
			/// Root mean square deviation from μ within three quarters of the radius, relative to μ.
			double interiorError = 0.0;
			/// Mean absolute value in a shell 2.25 to 4.5 mm outside the sphere, within the scanned cylinder.
			double outsideMean = 0.0;
			/// Root mean square deviation from the phantom in the central slab of the scanned cylinder (voxels
			/// within 1.1 mm of the surface left out), relative to μ: streaks outside the sphere count too.
			double overallError = 0.0;
		};

		Quality measure(const SharedImageSet& volume, const Sphere& sphere)
		{
			volume.get(0)->syncMem();
			const MemImage* mem = volume.get(0)->mem();
			const Eigen::Vector3d c(sphere.centre[0], sphere.centre[1], sphere.centre[2]);
			double central = 0.0, interior = 0.0, outside = 0.0, overall = 0.0;
			int nc = 0, ni = 0, no = 0, na = 0;
			for (int z = 0; z < n; ++z)
				for (int y = 0; y < n; ++y)
					for (int x = 0; x < n; ++x)
					{
						const Eigen::Vector3d p = ScanTest::voxelCentre(n, 1.0, x, y, z);
						const double value = mem->valueDouble((size_t(z) * n + y) * n + x);
						const double r = (p - c).norm();
						if (r < sphere.radius / 3.0)
						{
							central += value;
							++nc;
						}
						if (r < 0.75 * sphere.radius)
						{
							interior += (value - mu) * (value - mu);
							++ni;
						}
						const bool slab = std::hypot(p.x(), p.y()) < 19.5 && std::abs(p.z()) < 7.5;
						if (r > sphere.radius + 2.25 && r < sphere.radius + 4.5 && slab)
						{
							outside += std::abs(value);
							++no;
						}
						if (slab && std::abs(r - sphere.radius) > 1.1)
						{
							const double e = value - (r < sphere.radius ? mu : 0.0);
							overall += e * e;
							++na;
						}
					}
			Quality q;
			q.centralMean = central / nc;
			q.interiorError = std::sqrt(interior / ni) / mu;
			q.outsideMean = outside / no;
			q.overallError = std::sqrt(overall / na) / mu;
			return q;
		}

		Quality reconstruct(const ScanTest::CircularScan& scan, const Sphere& sphere, FDK::AdditionalWeights weights, int subsetSize = 100)
		{
			PluginTest::ensurePlugin();
			auto projections = sphereProjections(scan, sphere);
			auto volume = ScanTest::makeVolume(n, 1.0, 0.0);
			LeastSquaresProblem problem(*volume, std::make_unique<GlCBCTProjector>(*volume, *projections), *projections);
			EXPECT_TRUE(FDK::isCompatible(problem));
			FDK fdk(problem);
			fdk.additionalWeights = weights;
			fdk.subsetSize = subsetSize;
			EXPECT_EQ(fdk.solve(nullptr), Status::Success);
			const Quality q = measure(*volume, sphere);
			std::printf("weights %d subsets %d: central mean %.6f, interior error %.4f, outside %.6f, overall error %.4f\n", int(weights),
				subsetSize, q.centralMean, q.interiorError, q.outsideMean, q.overallError);
			return q;
		}
	}

	TEST(FDKPhantom, FullScanOfASphere)
	{
		ASSERT_TRUE(GL::hasCurrentContext());
		const Quality q = reconstruct(phantomScan(), Sphere(), FDK::AdditionalWeights::None);
		EXPECT_NEAR(q.centralMean, mu, 0.03 * mu);
		EXPECT_LT(q.outsideMean, 0.002);
		// The whole set in one pass, through the filter cache, gives the same reconstruction.
		const Quality whole = reconstruct(phantomScan(), Sphere(), FDK::AdditionalWeights::None, 0);
		EXPECT_NEAR(whole.centralMean, q.centralMean, 1e-3 * mu);
	}

	TEST(FDKPhantom, ShortScanNeedsParkerWeights)
	{
		ASSERT_TRUE(GL::hasCurrentContext());
		ScanTest::CircularScan scan = phantomScan();
		scan.frames = 68;
		const double halfFan = std::atan(0.5 * scan.width * scan.pixel / scan.sdd) * 180.0 / std::numbers::pi;
		const double span = 180.0 + 2.0 * halfFan + 4.0;
		scan.arc = span * scan.frames / (scan.frames - 1);
		// Off the axis: a centred sphere looks the same from every angle and hides the redundancy.
		Sphere sphere;
		sphere.centre[0] = 7.5;
		sphere.centre[1] = 3.0;
		sphere.radius = 9.0;
		const Quality parker = reconstruct(scan, sphere, FDK::AdditionalWeights::Parker);
		const Quality none = reconstruct(scan, sphere, FDK::AdditionalWeights::None);
		EXPECT_NEAR(parker.centralMean, mu, 0.05 * mu);
		EXPECT_LT(parker.interiorError, 0.05);
		// Without the weights the doubly measured rays leave streaks across the slab.
		EXPECT_LT(parker.overallError, 0.05);
		EXPECT_GT(none.overallError, 2.0 * parker.overallError);
	}

	TEST(FDKPhantom, OffsetDetectorNeedsWangWeights)
	{
		ASSERT_TRUE(GL::hasCurrentContext());
		ScanTest::CircularScan scan = phantomScan();
		scan.offsetPixels = -13.0; // the projected source 22.5 columns from the left edge: the sphere's shadow is cut
		const Quality wang = reconstruct(scan, Sphere(), FDK::AdditionalWeights::Wang);
		const Quality none = reconstruct(scan, Sphere(), FDK::AdditionalWeights::None);
		EXPECT_NEAR(wang.centralMean, mu, 0.05 * mu);
		EXPECT_LT(wang.interiorError, 0.05);
		EXPECT_GT(none.interiorError, 2.0 * wang.interiorError);
		EXPECT_GT(std::abs(none.centralMean - mu), 5.0 * std::abs(wang.centralMean - mu));
	}
}
