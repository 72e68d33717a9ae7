#include "ImageMathTestUtils.h"

#include "host/core/Log.h"
#include "host/core/ThreadPool.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::ImageMath;
using namespace Ostrelan::ImageMath::testing;

namespace SetAssignmentTest
{
	namespace
	{
		template <typename T>
		std::unique_ptr<SharedImageSet> makeSet(int frames, double base, int w = 3, int h = 2, int d = 1)
		{
			auto set = std::make_unique<SharedImageSet>();
			for (int f = 0; f < frames; ++f)
				set->add(makeImage<T>(w, h, d, 1, [f, base](size_t i) { return base + 10.0 * f + double(i); }));
			return set;
		}

		template <typename T>
		double frameValue(const SharedImageSet& set, int frame, size_t i)
		{
			return double(dynamic_cast<TypedImage<T>&>(*set.get(frame)->sharedMem())[i]);
		}
	}

	TEST(ImageMathSetAssignment, SelectionDecidesWhichFramesAreWritten)
	{
		auto target = makeSet<float>(3, 0.0);
		auto source = makeSet<float>(3, 100.0);
		target->setSelection(Selection({0, 2}));
		Array<SharedImageSet> lt(target.get()), ls(source.get());
		lt = ls * 2.0;
		EXPECT_EQ(frameValue<float>(*target, 0, 1), 2.0 * 101.0);
		EXPECT_EQ(frameValue<float>(*target, 1, 1), 11.0); // not selected: unchanged
		EXPECT_EQ(frameValue<float>(*target, 2, 1), 2.0 * 121.0);

		// An empty selection means every frame.
		target->setSelection(Selection());
		lt = ls * 3.0;
		for (int f = 0; f < 3; ++f)
			EXPECT_EQ(frameValue<float>(*target, f, 4), 3.0 * (104.0 + 10.0 * f));
	}

	TEST(ImageMathSetAssignment, OneImageOperandSetServesEveryFrame)
	{
		auto target = makeSet<float>(4, 0.0);
		auto single = makeSet<float>(1, 5.0);
		auto full = makeSet<float>(4, 1.0);
		Array<SharedImageSet> lt(target.get()), l1(single.get()), l4(full.get());
		lt = l1 + 2.0 * l4;
		for (int f = 0; f < 4; ++f)
			for (size_t i = 0; i < 6; ++i)
				EXPECT_EQ(frameValue<float>(*target, f, i), (5.0 + i) + 2.0 * (1.0 + 10.0 * f + i));

		// The square of a one-image set into every frame.
		lt = l1.pow2();
		for (int f = 0; f < 4; ++f)
			EXPECT_EQ(frameValue<float>(*target, f, 2), 49.0);
	}

	TEST(ImageMathSetAssignment, DoubleSetsRunOnPoolTasks)
	{
		// Double images have no GPU form: every frame goes to the CPU, one pool task per frame.
		auto target = makeSet<double>(5, 0.0);
		auto source = makeSet<double>(5, 1.0);
		Array<SharedImageSet> lt(target.get()), ls(source.get());
		EXPECT_EQ(lt.deviceStrategy(), DeviceStrategy::CpuOnly);
		const uint64_t before = Threading::ThreadPool::totalTasksRun();
		lt = ls + ls;
		EXPECT_EQ(Threading::ThreadPool::totalTasksRun() - before, 5u);
		for (int f = 0; f < 5; ++f)
			EXPECT_EQ(frameValue<double>(*target, f, 3), 2.0 * (4.0 + 10.0 * f));
		// Every frame was written before the call returned, and declared written.
		for (int f = 0; f < 5; ++f)
			EXPECT_EQ(target->get(f)->dirtyMemCount(), 1);
	}

	TEST(ImageMathSetAssignment, OperandSetOfWrongSizeIsRefused)
	{
		auto target = makeSet<float>(3, 0.0);
		auto two = makeSet<float>(2, 50.0);
		Array<SharedImageSet> lt(target.get()), l2(two.get());
		LogRecorder rec(0);
		lt = l2 * 2.0;
		EXPECT_TRUE(rec.contains(4, "ImageMath", "an operand set holds 2 images for a target of 3 frames"));
		for (int f = 0; f < 3; ++f)
			EXPECT_EQ(frameValue<float>(*target, f, 0), 10.0 * f);
	}

	TEST(ImageMathSetAssignment, EmptySetsDoNotCrash)
	{
		// A node over an empty operand set can be built and described; evaluating it fails clearly.
		SharedImageSet empty;
		Array<SharedImageSet> le(&empty);
		EXPECT_EQ(le.numImgs(), 0);
		EXPECT_EQ(le.deviceStrategy(), DeviceStrategy::CpuOnly);
		auto node = le * 2.0 + le;
		EXPECT_EQ(node.numImgs(), 0);
		auto target = makeSet<float>(2, 0.0);
		Array<SharedImageSet> lt(target.get());
		LogRecorder rec(0);
		lt = node;
		EXPECT_TRUE(rec.contains(4, "ImageMath", "an operand set holds 0 images"));
		EXPECT_EQ(frameValue<float>(*target, 1, 0), 10.0);
		// An empty target evaluates nothing.
		Array<SharedImageSet> emptyTarget(&empty);
		emptyTarget = lt * 2.0;
		EXPECT_EQ(rec.count("ImageMath"), 1u);
	}

	TEST(ImageMathSetAssignment, OperandOfAnotherPixelTypeLeavesTargetUntouched)
	{
		auto target = makeSet<float>(2, 0.0);
		auto ushorts = makeSet<uint16_t>(2, 3.0);
		Array<SharedImageSet> lt(target.get()), lu(ushorts.get());
		LogRecorder rec(0);
		lt = lu * 2.0; // the untyped operand is read as float, but its images are ushort
		EXPECT_TRUE(rec.contains(4, "ImageMath", "no CPU copy of the pixel type it is read as (float)"));
		EXPECT_EQ(frameValue<float>(*target, 1, 0), 10.0);
		EXPECT_EQ(target->get(1)->dirtyMemCount(), 0);
		// With the element type fixed the same operand is read correctly.
		Array<SharedImageSet, uint16_t> lfixed(ushorts.get());
		lt = lfixed * 2.0;
		EXPECT_EQ(frameValue<float>(*target, 1, 0), 2.0 * 13.0);
	}
}
