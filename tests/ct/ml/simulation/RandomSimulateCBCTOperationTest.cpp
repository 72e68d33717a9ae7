/*
 * Checks how the random CBCT operation draws the settings of the operation it wraps. Each test
 * configures it with the required ranges, calls randomizeOperation and reads the wrapped settings,
 * as a Drawn snapshot where several are compared. The replay test asks an equally seeded generator
 * for the same values in the same order; the others check frequencies, missing ranges and which
 * keys are written back.
 */
#include "SimulationItemUtils.h"

#include "ct/ml/simulation/RandomSimulateCBCTOperation.h"
#include "tests/ct/PluginTestUtils.h"

#include "host/core/Properties.h"
#include "host/core/RandomGenerator.h"
#include "host/ml/Exceptions.h"

#include <gtest/gtest.h>

#include <map>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	/// The settings of the wrapped operation after one randomisation.
	struct Drawn
	{
		double detSizeY, reconSize;
		Eigen::Vector3d rotation;
		int frames;
		bool cropFan, reconstruct, artifacts;
	};

	Drawn drawnOf(const SimulateCBCTOperation& op)
	{
		// The values are matched to the fields of Drawn by position, so both orders must change
		// together; two swapped doubles or flags would still compile.
		return {op.p_detSizeY.value(), op.p_reconSize.value(), op.p_offsetRot.value(), op.p_numFrames.value(), op.p_cropFan.value(),
			op.p_reconstruct.value(), op.p_artifacts.value()};
	}

	// Builds the smallest configuration that configure accepts: without any one of these three
	// keys it throws.
	Properties rangesOf(Eigen::Vector2d reconSize, Eigen::Vector2d detSizeY, Eigen::Vector2i frames)
	{
		Properties p;
		p.setParam("recon_size_range", reconSize);
		p.setParam("det_size_y_range", detSizeY);
		p.setParam("num_frames_range", frames);
		return p;
	}

	class RandomSimulateCBCTOperationTest : public ::testing::Test
	{
	protected:
		void SetUp() override { PluginTest::ensurePlugin(); }
	};
}

TEST_F(RandomSimulateCBCTOperationTest, NineDrawsInTheirOrder)
{
	RandomSimulateCBCTOperation op;
	Properties p = rangesOf(Eigen::Vector2d(100.0, 200.0), Eigen::Vector2d(250.0, 350.0), Eigen::Vector2i(10, 40));
	p.setParam("abs_offset_rot_range", 0.3);
	p.setParam("probability_reconstruct", 0.5);
	p.setParam("probability_crop_fan", 0.5);
	p.setParam("probability_artifacts", 0.5);
	ASSERT_TRUE(op.configure(p));
	op.seedRandomEngine(99);
	Random::Generator reference;
	reference.reseed(99);
	const ML::DataItem item;
	for (int round = 0; round < 20; ++round)
	{
		op.randomizeOperation(item);
		const Drawn d = drawnOf(*op.operation());
		// The detector height is drawn before the reconstruction size, the reverse of the argument
		// order of rangesOf.
		EXPECT_EQ(d.detSizeY, reference.getUniformReal<double>(250.0, 350.0));
		EXPECT_EQ(d.reconSize, reference.getUniformReal<double>(100.0, 200.0));
		for (int k = 0; k < 3; ++k)
			EXPECT_EQ(d.rotation[k], reference.getUniformReal<double>(-0.3, 0.3));
		// Both ends can be drawn, unlike the upper end of a half-open real range; the test below
		// finds all five values for (3, 7).
		EXPECT_EQ(d.frames, reference.getUniformInteger<int>(10, 40));
		// The comparison is strict, so a probability of 0 can never succeed, even for a draw of 0.
		EXPECT_EQ(d.cropFan, reference.getUniformReal<double>(0.0, 1.0) < 0.5);
		EXPECT_EQ(d.reconstruct, reference.getUniformReal<double>(0.0, 1.0) < 0.5);
		EXPECT_EQ(d.artifacts, reference.getUniformReal<double>(0.0, 1.0) < 0.5);
	}
	// Nine draws per call, nothing more.
	EXPECT_EQ(op.randomGenerator()(), reference());
}

TEST_F(RandomSimulateCBCTOperationTest, DrawDistributions)
{
	RandomSimulateCBCTOperation op;
	// Equal ends fix both sizes, which leaves the frame count and the fan crop as the settings
	// that vary.
	Properties p = rangesOf(Eigen::Vector2d(250.0, 250.0), Eigen::Vector2d(300.0, 300.0), Eigen::Vector2i(3, 7));
	p.setParam("probability_crop_fan", 0.7);
	p.setParam("abs_offset_rot_range", 0.0);
	ASSERT_TRUE(op.configure(p));
	op.seedRandomEngine(12345);
	const ML::DataItem item;
	std::map<int, int> frames;
	int cropFan = 0;
	for (int i = 0; i < 5000; ++i)
	{
		op.randomizeOperation(item);
		const Drawn d = drawnOf(*op.operation());
		++frames[d.frames];
		if (i < 2000)
			cropFan += d.cropFan;
		EXPECT_EQ(d.rotation, Eigen::Vector3d::Zero());
		EXPECT_FALSE(d.reconstruct);
		EXPECT_FALSE(d.artifacts);
	}
	// Checked first because frames[n] below would insert a missing count as 0. Five keys, with 3
	// to 7 all well filled, leave no room for a value outside the range.
	ASSERT_EQ(frames.size(), 5u);
	// Each count is expected at 5000 / 5 = 1000 with a standard deviation of about 28, so 120 is a
	// little over four deviations.
	for (int n = 3; n <= 7; ++n)
		EXPECT_NEAR(frames[n], 1000, 120) << n;
	// Only the first 2000 rounds are counted: 2000 · 0.7 = 1400, and 82 is four standard
	// deviations of about 20.5.
	EXPECT_NEAR(cropFan, 1400, 82);
}

TEST_F(RandomSimulateCBCTOperationTest, RangesAreRequiredAndCropTargetIsNeverDrawn)
{
	for (const char* missing : {"recon_size_range", "det_size_y_range", "num_frames_range"})
	{
		SCOPED_TRACE(missing);
		RandomSimulateCBCTOperation op;
		Properties p = rangesOf(Eigen::Vector2d(250.0, 250.0), Eigen::Vector2d(300.0, 300.0), Eigen::Vector2i(3, 7));
		// One key is removed at a time, so each range is shown to be required by itself.
		p.removeParam(missing);
		EXPECT_THROW(op.configure(p), ML::ParamException);
	}

	RandomSimulateCBCTOperation op;
	Properties p = rangesOf(Eigen::Vector2d(250.0, 250.0), Eigen::Vector2d(300.0, 300.0), Eigen::Vector2i(3, 7));
	p.setParam("crop_target", false);
	ASSERT_TRUE(op.configure(p));
	const ML::DataItem item;
	for (int i = 0; i < 10; ++i)
	{
		op.randomizeOperation(item);
		EXPECT_FALSE(op.operation()->p_cropTarget.value());
	}
	// The written configuration keeps the ranges and crop_target, not the drawn settings.
	const Properties written = op.configuration();
	for (const char* key : {"recon_size_range", "det_size_y_range", "num_frames_range", "crop_target", "probability"})
		EXPECT_TRUE(written.contains(key)) << key;
	for (const char* key : {"reconSize", "det_size_y", "offsetRot", "num_frames", "crop_fan", "reconstruct", "artifacts"})
		EXPECT_FALSE(written.contains(key)) << key;
}
