#include "PreProcessingTestUtils.h"

#include "ct/processing/preprocessing/HoleFilling.h"
#include "ct/processing/preprocessing/PreProcessingUtils.h"

#include "host/core/Log.h"
#include "host/lib/ExplicitMask.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT::PreProcessing;
using namespace Ostrelan::CT::PreProcessingTest;

namespace
{
	/// A w × h mask with the listed pixels dead.
	std::unique_ptr<ExplicitMask> deadPixels(int w, int h, const std::vector<size_t>& dead)
	{
		auto image = std::make_shared<TypedImage<uint8_t>>(ImageDescriptor(PixelType::UByte, w, h));
		for (size_t i : dead)
			(*image)[i] = 1;
		return std::make_unique<ExplicitMask>(image);
	}

	/// One frame of the pixel type holding the values row after row.
	std::unique_ptr<SharedImageSet> frame(PixelType type, int w, int h, const std::vector<double>& values, int frames = 1)
	{
		return makeSet(type, w, h, frames, [&](int, size_t i) { return values[i]; });
	}
}

TEST(HoleFilling, OneDeadPixelTakesTheMeanOfItsNeighbours)
{
	// The eight neighbours sum to 257: integers keep the truncated mean 32, floats 32.125.
	const std::vector<double> values = {1, 2, 4, 8, 500, 16, 32, 64, 130};
	const auto mask = deadPixels(3, 3, {4});
	for (const auto& [type, expected] : {std::pair{PixelType::UShort, 32.0}, std::pair{PixelType::Short, 32.0},
			 std::pair{PixelType::Float, 32.125}, std::pair{PixelType::Double, 32.125}})
	{
		SCOPED_TRACE(pixelTypeName(type));
		auto set = frame(type, 3, 3, values);
		LogRecorder log;
		EXPECT_EQ(fillHolesOfPixelType(*set, *mask), 1);
		EXPECT_EQ(stored(*set->get(0), 4), expected);
		EXPECT_EQ(stored(*set->get(0), 0), 1.0);
		EXPECT_TRUE(log.contains(2, kLogCategory, "Fixed 1/1 holes."));
		EXPECT_FALSE(log.contains("Number of max iterations"));
	}
	// A corner pixel has three neighbours: (2 + 4 + 5) / 3.
	auto ints = frame(PixelType::Int, 3, 3, {99, 2, 3, 4, 5, 6, 7, 8, 9});
	auto floats = frame(PixelType::Float, 3, 3, {99, 2, 3, 4, 5, 6, 7, 8, 9});
	const auto corner = deadPixels(3, 3, {0});
	EXPECT_EQ(fillHoles<int32_t>(ints.get(), corner.get()), 1);
	EXPECT_EQ(fillHoles<float>(floats.get(), corner.get()), 1);
	EXPECT_EQ(stored(*ints->get(0), 0), 3.0);
	EXPECT_FLOAT_EQ(float(stored(*floats->get(0), 0)), 11.f / 3.f);
}

TEST(HoleFilling, RegionsCloseFromTheBorderInwards)
{
	// A 3 × 3 block inside a 5 × 5 frame holding x + 5y: the ring is filled in the first pass from the border
	// only, the centre in the second from the filled ring (hand-computed means).
	std::vector<double> values(25);
	for (size_t i = 0; i < 25; ++i)
		values[i] = double(i);
	const std::vector<size_t> block = {6, 7, 8, 11, 12, 13, 16, 17, 18};
	for (size_t i : block)
		values[i] = 99;
	auto set = frame(PixelType::Float, 5, 5, values);
	LogRecorder log;
	EXPECT_EQ(fillHoles<float>(set.get(), deadPixels(5, 5, block).get()), 9);
	const std::vector<double> expected = {3.6, 2, 6.4, 10, 12, 14, 17.6, 22, 20.4};
	for (size_t k = 0; k < block.size(); ++k)
		EXPECT_FLOAT_EQ(float(stored(*set->get(0), block[k])), float(expected[k])) << "pixel " << block[k];
	EXPECT_TRUE(log.contains(2, kLogCategory, "Fixed 9/9 holes."));

	// Two dead edge columns of a 4 × 3 uint8 frame: column 1 first (from column 2), then column 0 from it.
	auto edge = frame(PixelType::UByte, 4, 3, {99, 99, 10, 1, 99, 99, 20, 1, 99, 99, 30, 1});
	EXPECT_EQ(fillHoles<uint8_t>(edge.get(), deadPixels(4, 3, {0, 1, 4, 5, 8, 9}).get()), 6);
	const std::vector<double> columns = {17, 15, 10, 1, 20, 20, 20, 1, 22, 25, 30, 1};
	for (size_t i = 0; i < columns.size(); ++i)
		EXPECT_EQ(stored(*edge->get(0), i), columns[i]) << "pixel " << i;
}

TEST(HoleFilling, SelectionEmptyMasksAndUnreachableHoles)
{
	// Only the selected frame changes.
	auto set = frame(PixelType::UShort, 3, 3, {1, 1, 1, 1, 50, 1, 1, 1, 1}, 2);
	set->setSelection(Selection({1}));
	EXPECT_EQ(fillHoles<uint16_t>(set.get(), deadPixels(3, 3, {4}).get()), 1);
	EXPECT_EQ(stored(*set->get(0), 4), 50.0);
	EXPECT_EQ(stored(*set->get(1), 4), 1.0);

	// No holes.
	LogRecorder log;
	EXPECT_EQ(fillHoles<uint16_t>(set.get(), deadPixels(3, 3, {}).get()), 0);
	EXPECT_TRUE(log.contains(2, kLogCategory, "Fixed 0/0 holes."));

	// Every pixel dead: nothing can be reached, so the values stay and the passes stop at once.
	log.clear();
	EXPECT_EQ(fillHoles<uint16_t>(set.get(), deadPixels(3, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8}).get()), 0);
	EXPECT_EQ(stored(*set->get(1), 0), 1.0);
	EXPECT_EQ(stored(*set->get(0), 4), 50.0);
	EXPECT_TRUE(log.contains(3, kLogCategory, "Number of max iterations reached while not all holes couls be closed."));
	EXPECT_TRUE(log.contains(2, kLogCategory, "Fixed 0/9 holes."));

	// Refusals change nothing.
	log.clear();
	SharedImageSet empty;
	EXPECT_EQ(fillHoles<float>(&empty, deadPixels(3, 3, {4}).get()), -1);
	EXPECT_TRUE(log.contains(4, kLogCategory, "Empty SharedImageSet -- Computation will be aborted"));
	EXPECT_EQ(fillHoles<uint16_t>(set.get(), deadPixels(4, 3, {4}).get()), -1);
	EXPECT_EQ(fillHoles<float>(set.get(), deadPixels(3, 3, {4}).get()), -1);
	EXPECT_EQ(stored(*set->get(1), 4), 1.0);
}
