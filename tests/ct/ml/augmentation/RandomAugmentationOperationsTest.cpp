/*
 * Checks the randomised X-ray augmentations by seeding an operation and an independent
 * Random::Generator alike and replaying the expected draws in step. Items with one small image go
 * through process, which draws for the hit and then, on a hit, sets the parameters that
 * operation() exposes; the distribution test calls randomizeOperation directly instead. Because
 * both generators advance together, the number, order and type of the draws are part of what is
 * tested. Further tests cover the share of processed items, the required and written configuration
 * keys, and creation by name through the factory.
 */
#include "AugmentationTestUtils.h"

#include "ct/ml/augmentation/RandomAugmentationOperations.h"
#include "ct/ml/augmentation/SmoothCTEdgesOperation.h"
#include "ct/plugin/MlOperations.h"

#include "host/core/RandomGenerator.h"
#include "host/ml/Exceptions.h"
#include "host/ml/Factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::AugmentationTest;

namespace RandomAugmentationOperationsTest
{
	namespace
	{
		ML::DataItem imageItem(const std::vector<double>& values)
		{
			ML::DataItem item;
			item.set("image", std::make_unique<ML::ImageElement>(
								  makeSet<float>(int(values.size()), 1, 1, 1, 1, [&](int, size_t i) { return values[i]; })));
			return item;
		}

		// Reads frame 0 only. The cast is unchecked, so the item must hold an ImageElement under
		// "image", as imageItem makes it.
		std::vector<double> setOf(const ML::DataItem& item)
		{
			return storedValues(*static_cast<const ML::ImageElement&>(*item.get("image")).sis(), 0);
		}

		/// The largest distance between the empirical distribution of the samples and the uniform law on
		/// [lo, hi] (Kolmogorov–Smirnov).
		double ksDistance(std::vector<double> samples, double lo, double hi)
		{
			// The empirical distribution jumps from i/n to (i+1)/n at the i-th smallest sample, so
			// the ranks below hold only for sorted samples; the by-value parameter leaves the
			// caller's vector in its order.
			std::sort(samples.begin(), samples.end());
			const double n = double(samples.size());
			double d = 0.0;
			for (size_t i = 0; i < samples.size(); ++i)
			{
				const double f = std::clamp((samples[i] - lo) / (hi - lo), 0.0, 1.0);
				// The largest gap lies at a jump, so both of its sides are measured. A single
				// sample 0.5 on [0, 1] has f = 0.5 with gaps 0.5 - 0 and 1 - 0.5, giving 0.5.
				d = std::max({d, f - double(i) / n, double(i + 1) / n - f});
			}
			return d;
		}

		std::string paramError(ML::Operation& op, const Properties& p)
		{
			try
			{
				op.configure(p);
			}
			catch (const ML::ParamException& e)
			{
				return e.what();
			}
			return "";
		}
	}

	TEST(RandomAugmentationOperations, DrawsReplayAnIndependentGeneratorOfTheSameSeed)
	{
		const unsigned seed = 1234;
		// Sampling: one float for the hit, then rotation, centre x, centre y, scale and aspect.
		{
			RandomXRaySamplingOperation op;
			Properties p;
			p.setParam("probability", 0.6);
			p.setParam("abs_rotation_range", 20.0);
			p.setParam("center_offset_range", 0.2);
			p.setParam("scale_range", Eigen::Vector2d(0.8, 1.2));
			p.setParam("aspect_ratio_range", Eigen::Vector2d(0.9, 1.1));
			p.setParam("direction_field_name", std::string(""));
			ASSERT_TRUE(op.configure(p));
			op.seedRandomEngine(seed);
			Random::Generator g(seed);
			int hits = 0;
			for (int k = 0; k < 40; ++k)
			{
				// Kept from before the call, since a miss must leave the last drawn rotation in
				// place as well as the pixels.
				const double before = op.operation()->rotation().value();
				ML::DataItem item = imageItem({1, 2, 3, 4});
				op.process(item);
				// The hit draw is taken for every item, also for a miss, and as a float: leaving
				// it out would put g out of step with the operation.
				const bool hit = double(g.getUniformReal<float>(0.0f, 1.0f)) <= 0.6;
				if (!hit)
				{
					EXPECT_EQ(op.operation()->rotation().value(), before);
					EXPECT_EQ(setOf(item), std::vector<double>({1, 2, 3, 4}));
					continue;
				}
				++hits;
				const double r = g.getUniformReal<double>(-20.0, 20.0);
				// Separate initialisers run from left to right, so dx is drawn before dy; as
				// arguments of one constructor call their order would be unspecified.
				const double dx = g.getUniformReal<double>(-0.2, 0.2), dy = g.getUniformReal<double>(-0.2, 0.2);
				const double s = g.getUniformReal<double>(0.8, 1.2), a = g.getUniformReal<double>(0.9, 1.1);
				EXPECT_EQ(op.operation()->rotation().value(), r);
				EXPECT_EQ(op.operation()->centerTex().value(), Eigen::Vector2d(0.5 + dx, 0.5 + dy));
				// The aspect ratio acts on the y side only: s = 1.2 and a = 0.9 give (1.2, 1.08).
				EXPECT_EQ(op.operation()->sideStretching().value(), Eigen::Vector2d(s, s * a));
			}
			EXPECT_GT(hits, 5);
			EXPECT_LT(hits, 35);
		}
		// Fixture: one radius per hit.
		{
			RandomXRayFixtureOperation op;
			Properties p;
			p.setParam("fixture_radius_tex_range", Eigen::Vector2d(0.3, 0.5));
			ASSERT_TRUE(op.configure(p));
			op.seedRandomEngine(seed);
			Random::Generator g(seed);
			for (int k = 0; k < 20; ++k)
			{
				ML::DataItem item = imageItem({1, 1});
				op.process(item);
				// The hit draw is discarded, as no probability was configured and each item is
				// expected to be processed; it still has to be consumed before the radius.
				g.getUniformReal<float>(0.0f, 1.0f);
				EXPECT_EQ(op.operation()->radius().value(), g.getUniformReal<double>(0.3, 0.5));
			}
		}
		// Undo log: only the hit draw, so the generators stay in step.
		{
			RandomXRayUndoLogConversionOperation op;
			op.seedRandomEngine(seed);
			Random::Generator g(seed);
			for (int k = 0; k < 10; ++k)
			{
				ML::DataItem item = imageItem({0, 1});
				op.process(item);
				g.getUniformReal<float>(0.0f, 1.0f);
			}
			// The next number agrees only if the operation has consumed exactly one float per
			// item; an additional draw would shift its sequence.
			EXPECT_EQ(op.randomGenerator().getUniformReal<double>(0.0, 1.0), g.getUniformReal<double>(0.0, 1.0));
		}
	}

	TEST(RandomAugmentationOperations, DrawsFollowTheUniformLaw)
	{
		const int n = 2000;
		// Kolmogorov–Smirnov bound for about the 0.1 % level: 1.95 / √2000 ≈ 0.044. The fixed
		// seeds make the outcome repeatable.
		const double limit = 1.95 / std::sqrt(double(n));
		RandomXRaySamplingOperation sampling;
		Properties p;
		p.setParam("abs_rotation_range", 10.0);
		p.setParam("scale_range", Eigen::Vector2d(0.8, 1.2));
		p.setParam("direction_field_name", std::string(""));
		ASSERT_TRUE(sampling.configure(p));
		sampling.seedRandomEngine(7);
		std::vector<double> rotations;
		const ML::DataItem empty;
		for (int k = 0; k < n; ++k)
		{
			sampling.randomizeOperation(empty);
			rotations.push_back(sampling.operation()->rotation().value());
			const Eigen::Vector2d stretching = sampling.operation()->sideStretching().value();
			// No aspect range is configured, so both sides must be exactly equal, and the centre
			// must stay exactly at 0.5.
			ASSERT_EQ(stretching.x(), stretching.y());
			ASSERT_GE(stretching.x(), 0.8);
			ASSERT_LE(stretching.x(), 1.2);
			ASSERT_EQ(sampling.operation()->centerTex().value(), Eigen::Vector2d(0.5, 0.5));
		}
		EXPECT_LT(ksDistance(rotations, -10.0, 10.0), limit);

		RandomXRayFixtureOperation fixture;
		Properties f;
		f.setParam("fixture_radius_tex_range", Eigen::Vector2d(0.3, 0.5));
		ASSERT_TRUE(fixture.configure(f));
		fixture.seedRandomEngine(8);
		std::vector<double> radii;
		for (int k = 0; k < n; ++k)
		{
			fixture.randomizeOperation(empty);
			radii.push_back(fixture.operation()->radius().value());
			ASSERT_GE(radii.back(), 0.3);
			ASSERT_LE(radii.back(), 0.5);
		}
		EXPECT_LT(ksDistance(radii, 0.3, 0.5), limit);
	}

	TEST(RandomAugmentationOperations, ProbabilityChoosesTheShareOfItems)
	{
		// A radius below 0 blanks a whole item: the processed items are those that hold zeros afterwards.
		RandomXRayFixtureOperation op;
		Properties p;
		p.setParam("probability", 0.25);
		p.setParam("fixture_radius_tex_range", Eigen::Vector2d(-1.0, -0.5));
		ASSERT_TRUE(op.configure(p));
		op.seedRandomEngine(99);
		// 1000 items: 250 expected, standard deviation √(1000 · 0.25 · 0.75) ≈ 13.7; the bound is four of them.
		int processed = 0;
		for (int k = 0; k < 1000; ++k)
		{
			// Both values differ from 0, so an untouched item cannot be taken for a blanked one.
			ML::DataItem item = imageItem({2.0, 3.0});
			op.process(item);
			const auto& sis = static_cast<const ML::ImageElement&>(*item.get("image")).sis();
			if (setOf(item) == std::vector<double>{0.0, 0.0})
				++processed;
			else
			{
				// Untouched to the byte.
				const float expected[2] = {2.0f, 3.0f};
				ASSERT_EQ(std::memcmp(sis->get(0)->mem()->data(), expected, sizeof(expected)), 0);
			}
		}
		EXPECT_NEAR(processed, 250, 55);
	}

	TEST(RandomAugmentationOperations, RequiredKeysAndWrittenConfiguration)
	{
		{
			RandomXRaySamplingOperation op;
			Properties p;
			p.setParam("direction_field_name", std::string("d"));
			EXPECT_EQ(paramError(op, p), "Missing required configure parameter 'abs_rotation_range'");
			Properties q;
			q.setParam("abs_rotation_range", 5.0);
			EXPECT_EQ(paramError(op, q), "Missing required configure parameter 'direction_field_name'");
			Properties full;
			full.setParam("abs_rotation_range", 0.0);
			full.setParam("direction_field_name", std::string("d"));
			EXPECT_EQ(paramError(op, full), "");
			// Values drawn per item are results, not settings, so the written configuration holds
			// the ranges and leaves out the inner operation's own keys.
			const Properties written = op.configuration();
			EXPECT_TRUE(written.contains("direction_field_name"));
			EXPECT_TRUE(written.contains("abs_rotation_range"));
			EXPECT_TRUE(written.contains("probability"));
			for (const char* key : {"rotation", "center_tex", "side_stretching"})
				EXPECT_FALSE(written.contains(key)) << key;
			// With the defaults apart from the rotation range 0: no rotation, centred, unstretched.
			op.randomizeOperation(ML::DataItem());
			EXPECT_EQ(op.operation()->rotation().value(), 0.0);
			EXPECT_EQ(op.operation()->centerTex().value(), Eigen::Vector2d(0.5, 0.5));
			EXPECT_EQ(op.operation()->sideStretching().value(), Eigen::Vector2d(1.0, 1.0));
		}
		{
			RandomXRayFixtureOperation op;
			EXPECT_EQ(paramError(op, Properties()), "Missing required configure parameter 'fixture_radius_tex_range'");
			EXPECT_FALSE(op.configuration().contains("fixture_radius_tex"));
		}
		{
			RandomXRayUndoLogConversionOperation op;
			Properties p;
			p.setParam("undo_log_conversion", false);
			EXPECT_EQ(paramError(op, p), "");
			EXPECT_FALSE(op.operation()->undoLogConversion().value());
			EXPECT_EQ(op.processingPolicy(), ML::Operation::EverythingButLabels);
		}
		EXPECT_EQ(RandomXRaySamplingOperation().processingPolicy(), ML::Operation::Everything);
	}

	TEST(RandomAugmentationOperations, FactoryCreatesTheSevenByName)
	{
		ML::OperationFactory factory;
		registerMlOperations(factory);
		for (const std::string name : {"XRayFixture", "XRayUndoLogConversion", "XRaySampling", "RandomXRayFixture", "RandomXRayUndoLogConversion",
									   "RandomXRaySampling", "SmoothCTEdges"})
		{
			SCOPED_TRACE(name);
			std::unique_ptr<ML::Operation> op = factory.create(name);
			ASSERT_TRUE(op);
			EXPECT_EQ(op->name(), name + "Operation");
			// typeid of a reference to a polymorphic class gives the dynamic type, so this tests
			// the class the factory made, not ML::Operation.
			const ML::Operation& made = *op;
			EXPECT_EQ(demangledTypeName(typeid(made)), "Ostrelan::CT::" + name + "Operation");
		}
		Properties p;
		// 0 differs from the default air value of -1024, so the check below fails if the factory
		// drops the properties.
		p.setParam("airValue", 0);
		auto configured = factory.create("SmoothCTEdges", p);
		ASSERT_TRUE(configured);
		EXPECT_EQ(dynamic_cast<SmoothCTEdgesOperation&>(*configured).airValue().value(), 0);
	}
}
