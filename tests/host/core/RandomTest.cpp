#include "host/core/Pcg64Engine.h"
#include "host/core/RandomGenerator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>

using namespace Ostrelan::Random;

TEST(Pcg64Engine, MatchesThePublishedReferenceSequence)
{
	// The first outputs of the reference PCG64 for seed 42 on stream 54.
	Pcg64Engine engine(42, 54);
	const uint64_t expected[] = {0x86b1da1d72062b68ULL, 0x1304aa46c9853d39ULL, 0xa3670e9e0dd50358ULL,
								 0xf9090e529a7dae00ULL, 0xc85b9fd837996f2cULL, 0x606121f8e3919196ULL};
	for (uint64_t e : expected)
		EXPECT_EQ(engine(), e);
}

TEST(Pcg64Engine, ReseedDiscardAndStandardUse)
{
	Pcg64Engine a(7), b(7), c(8);
	const uint64_t first = a();
	EXPECT_EQ(first, b());
	EXPECT_NE(first, c());
	a.reseed(7);
	EXPECT_EQ(a(), first);

	Pcg64Engine stepped(3), jumped(3);
	for (int i = 0; i < 1000; ++i)
		stepped();
	jumped.discard(1000);
	EXPECT_EQ(stepped(), jumped());

	// Usable with the standard distributions.
	std::uniform_int_distribution<int> dist(1, 6);
	Pcg64Engine e;
	const int v = dist(e);
	EXPECT_GE(v, 1);
	EXPECT_LE(v, 6);
}

TEST(RandomGenerator, DefaultSeedIsZeroAndReseedReproduces)
{
	Generator byDefault, seeded(0);
	Pcg64Engine engine(0);
	const uint64_t raw = byDefault();
	EXPECT_EQ(raw, seeded());
	EXPECT_EQ(raw, engine());

	Generator g;
	std::vector<double> first;
	for (int i = 0; i < 5; ++i)
		first.push_back(g.getUniformReal(0.0, 1.0));
	g.reseed(0);
	for (int i = 0; i < 5; ++i)
		EXPECT_EQ(g.getUniformReal(0.0, 1.0), first[i]);
	g.reseed(1);
	EXPECT_NE(g.getUniformReal(0.0, 1.0), first[0]);
}

TEST(RandomGenerator, IntegersIncludeBothBoundsAndAreUniform)
{
	Generator g(5);
	std::map<int, int> counts;
	const int draws = 60000;
	for (int i = 0; i < draws; ++i)
		++counts[g.getUniformInteger<int>(-2, 3)];
	ASSERT_EQ(counts.size(), 6u);
	EXPECT_EQ(counts.begin()->first, -2);
	EXPECT_EQ(counts.rbegin()->first, 3);
	for (const auto& [value, count] : counts)
		EXPECT_NEAR(count, draws / 6.0, 5 * std::sqrt(draws / 6.0)) << value;

	// Swapped bounds draw from the same range; equal bounds give that value.
	for (int i = 0; i < 200; ++i)
	{
		const int v = g.getUniformInteger<int>(3, -2);
		EXPECT_GE(v, -2);
		EXPECT_LE(v, 3);
	}
	EXPECT_EQ(g.getUniformInteger<int>(9, 9), 9);

	// The full range of the type does not overflow.
	bool negative = false, positive = false;
	for (int i = 0; i < 100; ++i)
	{
		const int v = g.getUniformInteger<int>(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
		negative |= v < 0;
		positive |= v > 0;
	}
	EXPECT_TRUE(negative && positive);
	const auto big = g.getUniformInteger<int64_t>(std::numeric_limits<int64_t>::max() - 1, std::numeric_limits<int64_t>::max());
	EXPECT_GE(big, std::numeric_limits<int64_t>::max() - 1);
	EXPECT_LE(g.getUniformInteger<uint8_t>(250, 255), 255);
}

TEST(RandomGenerator, RealsLieInTheHalfOpenRange)
{
	Generator g(11);
	double sum = 0;
	const int draws = 20000;
	for (int i = 0; i < draws; ++i)
	{
		const double d = g.getUniformReal(-1.0, 3.0);
		ASSERT_GE(d, -1.0);
		ASSERT_LT(d, 3.0);
		sum += d;
		const float f = g.getUniformReal(0.0f, 1.0f);
		ASSERT_GE(f, 0.0f);
		ASSERT_LT(f, 1.0f);
		// lo > hi: [hi, lo).
		const double s = g.getUniformReal(5.0, 2.0);
		ASSERT_GE(s, 2.0);
		ASSERT_LT(s, 5.0);
	}
	// Mean of U[-1, 3) is 1; the standard error of the mean is about 0.008.
	EXPECT_NEAR(sum / draws, 1.0, 0.05);

	// A range one float step wide can only give its lower bound.
	const float lo = 1.0f, hi = std::nextafter(1.0f, 2.0f);
	for (int i = 0; i < 100; ++i)
		EXPECT_EQ(g.getUniformReal(lo, hi), lo);
	EXPECT_EQ(g.getUniformReal(2.5, 2.5), 2.5);
	// A range wider than the largest double stays finite and inside.
	const double wide = g.getUniformReal(-std::numeric_limits<double>::max(), std::numeric_limits<double>::max());
	EXPECT_TRUE(std::isfinite(wide));
}
