#include "tests/ct/CircularScanTestUtils.h"
#include "tests/ct/PluginTestUtils.h"

#include "ct/reconstruction/fdk/FDK.h"
#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "ct/reconstruction/problems/LeastSquaresProblem.h"
#include "host/core/Log.h"
#include "host/lib/GlContextQuery.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	constexpr double mu = 0.02;
	constexpr double radius = 20.0;
	constexpr int n = 64;

	/// The sphere's line integrals for every detector pixel of the scan, from the scan's own rays.
	std::unique_ptr<SharedImageSet> sphereProjections(const ScanTest::CircularScan& scan)
	{
		return scan.makeProjections([&](int i, int u, int v) {
			return mu * ScanTest::sphereChord(scan.source(i), scan.pixelPoint(i, u, v), Eigen::Vector3d::Zero(), radius);
		});
	}

	ScanTest::CircularScan phantomScan()
	{
		ScanTest::CircularScan scan;
		scan.sod = 500.0;
		scan.sdd = 1000.0;
		scan.width = 96;
		scan.height = 96;
		scan.pixel = 1.2;
		scan.frames = 180;
		scan.arc = 360.0;
		return scan;
	}

	struct Quality
	{
		double centralMean = 0.0;
		/// Root mean square deviation from μ inside the sphere (radius 15), relative to μ.
		double interiorError = 0.0;
		/// Mean absolute value outside the sphere within the scanned cylinder.
		double outsideMean = 0.0;
	};

	Quality measure(const SharedImageSet& volume)
	{
		volume.get(0)->syncMem();
		const MemImage* mem = volume.get(0)->mem();
		Quality q;
		double central = 0.0, interior = 0.0, outside = 0.0;
		int nc = 0, ni = 0, no = 0;
		for (int z = 0; z < n; ++z)
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x)
				{
					const Eigen::Vector3d p = ScanTest::voxelCentre(n, 1.0, x, y, z);
					const double value = mem->valueDouble((size_t(z) * n + y) * n + x);
					const double r = p.norm();
					if (r < 8.0)
					{
						central += value;
						++nc;
					}
					if (r < 15.0)
					{
						interior += (value - mu) * (value - mu);
						++ni;
					}
					if (r > 23.0 && std::hypot(p.x(), p.y()) < 26.0 && std::abs(p.z()) < 10.0)
					{
						outside += std::abs(value);
						++no;
					}
				}
		q.centralMean = central / nc;
		q.interiorError = std::sqrt(interior / ni) / mu;
		q.outsideMean = outside / no;
		return q;
	}

	Quality reconstruct(const ScanTest::CircularScan& scan, FDK::AdditionalWeights weights, int subsetSize = 100)
	{
		PluginTest::ensurePlugin();
		auto projections = sphereProjections(scan);
		auto volume = ScanTest::makeVolume(n, 1.0, 0.0);
		LeastSquaresProblem problem(*volume, std::make_unique<GlCBCTProjector>(*volume, *projections), *projections);
		EXPECT_TRUE(FDK::isCompatible(problem));
		FDK fdk(problem);
		fdk.additionalWeights = weights;
		fdk.subsetSize = subsetSize;
		EXPECT_EQ(fdk.solve(nullptr), Status::Success);
		const Quality q = measure(*volume);
		std::printf("weights %d subsets %d: central mean %.6f, interior error %.4f, outside %.6f\n", int(weights), subsetSize,
			q.centralMean, q.interiorError, q.outsideMean);
		return q;
	}
}

TEST(FDKPhantom, FullScanOfASphere)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	const Quality q = reconstruct(phantomScan(), FDK::AdditionalWeights::None);
	EXPECT_NEAR(q.centralMean, mu, 0.03 * mu);
	EXPECT_LT(q.outsideMean, 0.002);
	// The whole set in one pass, through the filter cache, gives the same reconstruction.
	const Quality whole = reconstruct(phantomScan(), FDK::AdditionalWeights::None, 0);
	EXPECT_NEAR(whole.centralMean, q.centralMean, 1e-3 * mu);
}

TEST(FDKPhantom, ShortScanNeedsParkerWeights)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	ScanTest::CircularScan scan = phantomScan();
	scan.frames = 100;
	const double halfFan = std::atan(0.5 * scan.width * scan.pixel / scan.sdd) * 180.0 / M_PI;
	const double span = 180.0 + 2.0 * halfFan + 4.0;
	scan.arc = span * scan.frames / (scan.frames - 1);
	const Quality parker = reconstruct(scan, FDK::AdditionalWeights::Parker);
	const Quality none = reconstruct(scan, FDK::AdditionalWeights::None);
	EXPECT_NEAR(parker.centralMean, mu, 0.05 * mu);
	EXPECT_LT(parker.interiorError, 0.05);
	EXPECT_GT(none.interiorError, 2.0 * parker.interiorError);
}

TEST(FDKPhantom, OffsetDetectorNeedsWangWeights)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	ScanTest::CircularScan scan = phantomScan();
	scan.offsetPixels = -27.5; // the projected source 20 columns from the left edge
	const Quality wang = reconstruct(scan, FDK::AdditionalWeights::Wang);
	const Quality none = reconstruct(scan, FDK::AdditionalWeights::None);
	EXPECT_NEAR(wang.centralMean, mu, 0.05 * mu);
	EXPECT_LT(wang.interiorError, 0.05);
	EXPECT_GT(none.interiorError, 2.0 * wang.interiorError);
}
