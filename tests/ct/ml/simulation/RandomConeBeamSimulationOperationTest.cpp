/*
 * Checks that the random cone beam operation draws its settings in a fixed order from its own
 * engine and puts them into the plain operation it wraps. The replay tests seed the operation and
 * a second generator alike, randomise, and compare the parameters read through operation() with
 * values computed from the second generator. Both generators must advance in step: one extra,
 * missing or swapped draw shifts what follows. The other tests cover the spread of the draws, the
 * defaults, the configuration keys and creation by factory name.
 */
#include "SimulationItemUtils.h"

#include "ct/ml/simulation/ConeBeamSimulationOperation.h"
#include "ct/ml/simulation/RandomConeBeamSimulationOperation.h"
#include "ct/plugin/MlOperations.h"
#include "tests/ct/PluginTestUtils.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/RandomGenerator.h"
#include "host/ml/Factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::MlSimulationTest;

namespace
{
	/// Draws like the operation is expected to, straight from the engine's raw numbers: 53 random bits
	/// make a fraction in [0, 1), scaled onto [lo, hi).
	class Reference
	{
	public:
		explicit Reference(unsigned int seed) { m_random.reseed(seed); }
		double uniform(double lo, double hi)
		{
			// The shift by 11 keeps the upper 53 of 64 bits, which a double holds exactly, so the
			// largest fraction is 1 − 2^−53 and never 1.
			const double f = double(m_random() >> 11) * 0x1.0p-53;
			// An empty range gives lo, but the raw number has been taken by then, so such a draw
			// still counts and the later ones keep their place.
			return lo < hi ? lo + f * (hi - lo) : lo;
		}
		void skip(int n = 1)
		{
			for (int i = 0; i < n; ++i)
				(void)m_random();
		}
		uint64_t next() { return m_random(); }

	private:
		Random::Generator m_random;
	};

	class RandomConeBeamSimulationOperationTest : public ::testing::Test
	{
	protected:
		void SetUp() override { PluginTest::ensurePlugin(); }
	};
}

TEST_F(RandomConeBeamSimulationOperationTest, TenDrawsInTheirOrder)
{
	RandomConeBeamSimulationOperation op;
	Properties p;
	// One number stands for a symmetric interval: 10 is drawn from [−10, 10], while the size
	// ranges give both ends.
	p.setParam("det_rotation_abs_range", 10.0);
	p.setParam("det_size_x_range", Eigen::Vector2d(300.0, 400.0));
	p.setParam("det_size_y_range", Eigen::Vector2d(200.0, 250.0));
	p.setParam("log_conversion_probability", 0.5);
	p.setParam("offset_trans_range", Eigen::Vector3d(0.1, 0.2, 0.3));
	p.setParam("offset_rot_range", Eigen::Vector3d(5.0, 10.0, 15.0));
	ASSERT_TRUE(op.configure(p));
	op.seedRandomEngine(41);
	Reference ref(41);
	// Bound once and read in each round, so randomizeOperation has to change this same object
	// rather than replace it.
	const ConeBeamSimulationOperation& inner = *op.operation();
	for (int round = 0; round < 3; ++round)
	{
		SCOPED_TRACE(round);
		op.randomizeOperation(ML::DataItem());
		// Exact equality is intended here and below: the same raw number must go through the same
		// arithmetic, so a different formula for the scaling can fail even if its distribution is
		// right.
		EXPECT_EQ(inner.p_detRotation.value(), ref.uniform(-10.0, 10.0));
		EXPECT_EQ(inner.p_detSizeX.value(), ref.uniform(300.0, 400.0));
		EXPECT_EQ(inner.p_detSizeY.value(), ref.uniform(200.0, 250.0));
		// The flag takes a draw of its own, and a draw equal to the probability still counts as
		// converted.
		EXPECT_EQ(inner.p_logConvertedProjections.value(), ref.uniform(0.0, 1.0) <= 0.5);
		// One statement per draw: the order of a constructor's arguments is not fixed.
		Eigen::Vector3d t;
		t.x() = ref.uniform(-0.1, 0.1);
		t.y() = ref.uniform(-0.2, 0.2);
		t.z() = ref.uniform(-0.3, 0.3);
		EXPECT_EQ(inner.p_offsetTrans.value(), t);
		Eigen::Vector3d a;
		a.x() = ref.uniform(-5.0, 5.0);
		a.y() = ref.uniform(-10.0, 10.0);
		a.z() = ref.uniform(-15.0, 15.0);
		EXPECT_EQ(inner.p_offsetRot.value(), a);
	}
	// The draws that were not asked for stay untouched.
	EXPECT_EQ(inner.p_numFrames.value(), 1);
	EXPECT_EQ(inner.p_width.value(), 512);
}

TEST_F(RandomConeBeamSimulationOperationTest, OneFloatDrawPerCallAndTenMoreWhenProcessed)
{
	RandomConeBeamSimulationOperation op;
	Properties p;
	p.setParam("width", 8);
	p.setParam("height", 8);
	p.setParam("num_frames", 1);
	ASSERT_TRUE(op.configure(p));
	op.seedRandomEngine(5);
	Reference ref(5);
	ML::DataItem item;
	item.set("ct", std::make_unique<ML::ImageElement>(ballVolume(8, 4.0, 12.0)));

	op.process(item);
	// One number decides whether the operation runs, then ten follow: rotation, two sizes, the log
	// flag and two offsets of three components, 1 + 2 + 1 + 3 + 3. No range is configured here, so
	// draws over default ranges must use up numbers too.
	ref.skip(1 + 10);
	ASSERT_EQ(dynamic_cast<ML::ImageElement*>(item.get("ct"))->sis()->get(0)->descriptor().width, 8);
	// The comparison itself takes one number from both sides, which keeps them in step for the
	// loop below.
	EXPECT_EQ(op.randomGenerator()(), ref.next());

	// A miss: one float draw, nothing else, and the item as it was.
	op.setProbability(0.0);
	// Taken after the first call, so it is the already processed item that has to survive the
	// misses.
	const std::string before = fingerprint(item);
	for (int i = 0; i < 3; ++i)
	{
		op.process(item);
		ref.skip(1);
		EXPECT_EQ(op.randomGenerator()(), ref.next());
	}
	EXPECT_EQ(fingerprint(item), before);
}

TEST_F(RandomConeBeamSimulationOperationTest, DistributionsOfTheDraws)
{
	RandomConeBeamSimulationOperation op;
	op.p_detRotationAbsRange = 10.0;
	op.p_logConversionProbability = 0.3;
	op.seedRandomEngine(2024);
	constexpr int n = 2000;
	std::vector<double> rotations;
	int logConverted = 0;
	for (int i = 0; i < n; ++i)
	{
		op.randomizeOperation(ML::DataItem());
		rotations.push_back(op.operation()->p_detRotation.value());
		logConverted += op.operation()->p_logConvertedProjections.value();
	}
	// Kolmogorov–Smirnov distance to the uniform distribution on [−10, 10].
	std::sort(rotations.begin(), rotations.end());
	// The empirical distribution jumps from i/n to (i + 1)/n at the sorted value i, so the gap is
	// measured on both sides of the step. For i = 0 and a rotation of −9.99, cdf is 0.0005 and the
	// gaps are 0.0005 and 0.
	double distance = 0.0;
	for (int i = 0; i < n; ++i)
	{
		const double cdf = (rotations[size_t(i)] + 10.0) / 20.0;
		distance = std::max({distance, std::abs(cdf - double(i) / n), std::abs(cdf - double(i + 1) / n)});
	}
	EXPECT_GE(rotations.front(), -10.0);
	EXPECT_LT(rotations.back(), 10.0);
	// The limit is about 0.0436 for n = 2000; a truly uniform sample exceeds it roughly once in a
	// thousand seeds. With the seed fixed, the outcome repeats.
	EXPECT_LT(distance, 1.95 / std::sqrt(double(n)));
	// The expected count is 2000 · 0.3 = 600 with a standard deviation of √420 ≈ 20.5, so 82 is
	// four deviations.
	EXPECT_NEAR(logConverted, 600, 82);
}

TEST_F(RandomConeBeamSimulationOperationTest, DefaultRangesGiveTheWrappedDefaults)
{
	RandomConeBeamSimulationOperation op;
	ConeBeamSimulationOperation plain;
	op.seedRandomEngine(3);
	for (int i = 0; i < 20; ++i)
	{
		op.randomizeOperation(ML::DataItem());
		const ConeBeamSimulationOperation& inner = *op.operation();
		// The sizes are compared with a fresh plain operation, so the default ranges have to
		// follow its defaults; rotation, offsets and the log flag are pinned to fixed values.
		ASSERT_EQ(inner.p_detSizeX.value(), plain.p_detSizeX.value());
		ASSERT_EQ(inner.p_detSizeY.value(), plain.p_detSizeY.value());
		ASSERT_EQ(inner.p_detRotation.value(), 0.0);
		ASSERT_EQ(inner.p_offsetTrans.value(), Eigen::Vector3d::Zero());
		ASSERT_EQ(inner.p_offsetRot.value(), Eigen::Vector3d::Zero());
		ASSERT_TRUE(inner.p_logConvertedProjections.value());
	}
}

TEST_F(RandomConeBeamSimulationOperationTest, ConfigurationKeysAndTheDeprecatedRange)
{
	RandomConeBeamSimulationOperation op;
	Properties p;
	p.setParam("detSizeY_range", Eigen::Vector2d(100.0, 120.0));
	p.setParam("det_size_x_range", Eigen::Vector2d(10.0, 20.0));
	p.setParam("width", 64);
	p.setParam("probability", 0.25);
	// The recorder must exist before configure runs, or the message about the old key would be
	// missed.
	LogRecorder rec(0);
	ASSERT_TRUE(op.configure(p));
	EXPECT_TRUE(rec.contains(3, "ML.RandomConeBeamSimulationOperation", "det_size_y_range"));
	EXPECT_TRUE(rec.contains("detSizeY_range"));
	EXPECT_EQ(op.p_detSizeYRange.value(), Eigen::Vector2d(100.0, 120.0));
	// The width is no range; it has to be passed on to the wrapped operation.
	EXPECT_EQ(op.operation()->p_width.value(), 64);
	EXPECT_EQ(op.probability(), 0.25);

	// The wrapped operation's own configuration never names a range or the probability, and the written
	// configuration leaves the six drawn keys out.
	const Properties inner = op.operation()->configuration();
	for (const char* key : {"det_size_y_range", "det_size_x_range", "offset_trans_range", "offset_rot_range",
							"det_rotation_abs_range", "log_conversion_probability", "probability"})
		EXPECT_FALSE(inner.contains(key)) << key;
	const Properties written = op.configuration();
	for (const char* key : {"det_size_x", "det_size_y", "offset_trans", "offset_rot", "det_rotation", "log_converted_projections"})
		EXPECT_FALSE(written.contains(key)) << key;
	for (const char* key : {"det_size_y_range", "det_size_x_range", "offset_trans_range", "offset_rot_range",
							"det_rotation_abs_range", "log_conversion_probability", "probability", "width", "label_values"})
		EXPECT_TRUE(written.contains(key)) << key;

	// What the configuration wrote configures an equal operation.
	RandomConeBeamSimulationOperation copy;
	// The range came in under detSizeY_range and was written as det_size_y_range, so this round
	// trip also covers the change of key.
	ASSERT_TRUE(copy.configure(written));
	EXPECT_EQ(copy.p_detSizeYRange.value(), Eigen::Vector2d(100.0, 120.0));
	EXPECT_EQ(copy.operation()->p_width.value(), 64);
}

TEST_F(RandomConeBeamSimulationOperationTest, FactoryMakesBothByName)
{
	ML::OperationFactory factory;
	registerMlOperations(factory);
	auto plain = factory.create("ConeBeamSimulation");
	auto random = factory.create("RandomConeBeamSimulation");
	EXPECT_TRUE(dynamic_cast<ConeBeamSimulationOperation*>(plain.get()));
	EXPECT_TRUE(dynamic_cast<RandomConeBeamSimulationOperation*>(random.get()));
	Properties p;
	p.setParam("num_frames", 3);
	auto configured = factory.create("ConeBeamSimulation", p);
	ASSERT_TRUE(configured);
	// The cast is unchecked; it relies on the dynamic_cast above having confirmed the type made
	// under this name.
	EXPECT_EQ(static_cast<ConeBeamSimulationOperation&>(*configured).p_numFrames.value(), 3);
}
