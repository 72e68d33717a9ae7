#include "host/lib/Curve.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Ostrelan;

TEST(Curve, PassesThroughPointsMonotoneAndThreadSafe)
{
	// Unsorted calibration pairs (stored value -> HU), one repeated x.
	const Curve curve({1000, 0, 2000, 500, 2000}, {0, -1000, 1200, -400, 1000});
	ASSERT_EQ(curve.size(), 4);
	EXPECT_NEAR(curve.evaluate(0), -1000, 1e-12);
	EXPECT_NEAR(curve.evaluate(500), -400, 1e-12);
	EXPECT_NEAR(curve.evaluate(2000), 1100, 1e-12);
	// Monotone data stay monotone (no overshoot) between the points.
	double previous = curve.evaluate(0);
	for (double x = 1; x <= 2000; x += 1)
	{
		const double v = curve.evaluate(x);
		EXPECT_GE(v, previous - 1e-9) << x;
		previous = v;
	}
	// Straight data give the straight line, also beyond the ends.
	const Curve line({0, 1, 2, 3}, {1, 3, 5, 7});
	for (double x : {-2.0, 0.3, 1.7, 4.5})
		EXPECT_NEAR(line.evaluate(x), 1 + 2 * x, 1e-12);
	EXPECT_EQ(Curve().evaluate(3), 0.0);
	EXPECT_EQ(Curve({2}, {5}).evaluate(-1), 5.0);

	std::vector<double> results(4);
	std::vector<std::thread> threads;
	for (int i = 0; i < 4; ++i)
		threads.emplace_back([&, i]() {
			double sum = 0;
			for (int k = 0; k < 10000; ++k)
				sum += curve.evaluate(k * 0.2);
			results[size_t(i)] = sum;
		});
	for (auto& t : threads)
		t.join();
	EXPECT_EQ(results[0], results[3]);
}
