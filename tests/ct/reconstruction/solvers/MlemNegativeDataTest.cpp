// MLEM on log-converted data whose air pixels came out slightly negative: the update takes negative
// measurements as 0 (and says so once), so the result stays that of the clean data.

#include "tests/ct/CircularScanFixture.h"
#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/reconstruction/operators/OperatorTestUtils.h"

#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "ct/reconstruction/problems/LeastSquaresProblem.h"
#include "ct/reconstruction/solvers/MLEM.h"
#include "host/core/Log.h"
#include "host/lib/GlContextQuery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::ScanFixture;

namespace
{
	constexpr double kMlemNegativeDataTestMu = 0.5;
	constexpr int kVoxels = 16;
	constexpr double kSpacing = 1.0;

	/// MLEM with subsets of 5 of 20 views, 6 iterations, on projections of a ball of radius 5 mm whose air
	/// pixels (rays missing the ball) hold the given value; returns the volume's values.
	std::vector<double> reconstruct(double air)
	{
		CircularScan scan;
		scan.frames = 20;
		scan.width = scan.height = 24;
		scan.pixel = 2.0 * 20.0 / 24;
		Ellipsoid ball;
		ball.axes = Eigen::Vector3d::Constant(5.0);
		auto x = makePhantom(kVoxels, kSpacing, ball, 0.0);
		auto b = scan.makeProjections(PixelType::Float, false, [&](int i, size_t k) {
			const int u = int(k % size_t(scan.width)), v = int(k / size_t(scan.width));
			const double chord = ball.chord(scan.source(i), scan.pixelPoint(i, u, v));
			return chord > 0.0 ? kMlemNegativeDataTestMu * chord : air;
		});
		LeastSquaresProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, *b), *b);
		MLEM mlem(problem);
		mlem.maxIterations = 6;
		mlem.subsetSize = 5;
		EXPECT_EQ(mlem.solve(nullptr), Status::Success);
		EXPECT_EQ(OpTest::values(*b, 0)[0], double(float(air))) << "the measurements are not changed";
		return OpTest::values(*x, 0);
	}

	double relativeDifference(const std::vector<double>& a, const std::vector<double>& b)
	{
		double diff = 0.0, norm = 0.0;
		for (size_t k = 0; k < a.size(); ++k)
		{
			diff += (a[k] - b[k]) * (a[k] - b[k]);
			norm += b[k] * b[k];
		}
		return std::sqrt(diff / norm);
	}
}

TEST(MlemNegativeData, AirBelowZeroGivesTheCleanResult)
{
	PluginTest::ensurePlugin();
	ASSERT_TRUE(GL::hasCurrentContext());
	const std::vector<double> clean = reconstruct(0.0);
	LogRecorder log;
	const std::vector<double> negative = reconstruct(-0.01);
	const double largest = *std::max_element(negative.begin(), negative.end());
	const double smallest = *std::min_element(negative.begin(), negative.end());
	std::printf("[ figures  ] MLEM, air at -0.01: range [%g, %g], difference to the clean result %.3f %%\n", smallest, largest,
		100.0 * relativeDifference(negative, clean));
	EXPECT_LT(relativeDifference(negative, clean), 0.05);
	EXPECT_GE(smallest, 0.0);
	EXPECT_LT(largest, 2.0 * kMlemNegativeDataTestMu);
	size_t warnings = 0;
	for (const Log::Record& r : log.records())
		warnings += r.category == "CT.Solver.MLEM" && r.text.find("negative") != std::string::npos;
	EXPECT_EQ(warnings, 1u) << "said once per solve";
}
