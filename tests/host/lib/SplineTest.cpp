/*
 * Checks that a spline through three points meets them at parameters 0, 0.5 and 1 and moves
 * smoothly between them.
 */
#include "host/lib/Spline.h"

#include <gtest/gtest.h>

using namespace Ostrelan;

TEST(Spline, PassesThroughThreePointsInOrder)
{
	const Spline spline({{0, 0, 0}, {10, 5, 0}, {20, 0, 2}});
	EXPECT_TRUE(spline.evaluate(0).isApprox(Eigen::Vector3d(0, 0, 0)));
	EXPECT_TRUE(spline.evaluate(0.5).isApprox(Eigen::Vector3d(10, 5, 0)));
	EXPECT_TRUE(spline.evaluate(1).isApprox(Eigen::Vector3d(20, 0, 2)));
	const auto samples = spline.sample(21);
	ASSERT_EQ(samples.size(), 21u);
	// Smooth: no jump between neighbouring samples, and x runs forward with the parameter.
	for (size_t i = 1; i < samples.size(); ++i)
	{
		EXPECT_LT((samples[i] - samples[i - 1]).norm(), 3.0);
		EXPECT_GT(samples[i].x(), samples[i - 1].x());
	}
	// The straight line from the first to the second point would have y = 2.5 here.
	EXPECT_GT(spline.evaluate(0.25).y(), 2.0);
}
