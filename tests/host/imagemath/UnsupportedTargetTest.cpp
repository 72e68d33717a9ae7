/*
 * Checks how image expressions evaluated on the CPU behave when the pixel type stands in the way,
 * either in the target or in an operand. An assignment through an Array that cannot be carried out
 * logs a message of level 4 and leaves the pixels and the dirty count of the target alone.
 */
#include "ImageMathTestUtils.h"

#include "host/core/Log.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::ImageMath;
using namespace Ostrelan::ImageMath::testing;

TEST(ImageMathUnsupportedTarget, TargetWithoutCpuPathIsNotMarkedWritten)
{
	auto memory = std::make_shared<TwoByteImage>();
	SharedImage image{std::shared_ptr<MemImage>(memory)};
	Array<SharedImage> leaf(&image);
	LogRecorder rec(0);
	leaf = 2.0;
	EXPECT_TRUE(rec.contains(4, "ImageMath", "the target's pixel type 5127 has no CPU path"));
	EXPECT_EQ(image.dirtyMemCount(), 0);
	EXPECT_EQ(memory->m_bytes[0], 1);

	// In a set such a frame still goes to a task, which declines the same way.
	SharedImageSet set;
	// The frame without a CPU path comes first, so the float frame behind it shows that one
	// refusal does not stop the rest of the set.
	set.add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::make_shared<TwoByteImage>())));
	set.add(makeImage<float>(2, 1, 1, 1, [](size_t) { return 0.0; }));
	Array<SharedImageSet> setLeaf(&set);
	setLeaf = 3.0;
	EXPECT_EQ(set.get(0)->dirtyMemCount(), 0);
	EXPECT_EQ(valueAt<float>(set.getShared(1), 1), 3.0);
}

TEST(ImageMathUnsupportedTarget, OperandOfAnotherPixelTypeIsRefused)
{
	auto target = makeImage<float>(2, 2, 1, 1, [](size_t) { return 9.0; });
	auto other = makeImage<int16_t>(2, 2, 1, 1, [](size_t) { return 1.0; });
	Array<SharedImage> lt(target.get()), lo(other.get());
	LogRecorder rec(0);
	lt = lo + 1.0;
	EXPECT_TRUE(rec.contains(4, "ImageMath", "Cannot evaluate the expression on the CPU"));
	EXPECT_EQ(valueAt<float>(target, 0), 9.0);
	EXPECT_EQ(target->dirtyMemCount(), 0);

	// An unbound Variable is refused as well.
	auto update = (lt + Variable(1)).uniquePolyWrapper();
	update->evalInto(lt);
	EXPECT_TRUE(rec.contains(4, "ImageMath", "Variable is not bound"));
	// Bound to an image it evaluates: target + value.
	update->eval(lt, target.get());
	// The refused assignment left 9 in the target, which now serves as operand and as bound value:
	// 9 + 9 = 18.
	EXPECT_EQ(valueAt<float>(target, 0), 18.0);
}
