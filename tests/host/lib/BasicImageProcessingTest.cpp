/*
 * Runs the crop, float copy and pass-through modes on a small volume whose voxel values spell out
 * their own coordinates, so a misplaced voxel is recognised by its number. Each mode either
 * changes the given set in place, with an empty takeOutput(), or leaves it alone and hands out a
 * new set. The helper expectCropOf() compares a result with an uncropped volume in values,
 * spacing, shift and world position. Requests that do not fit must end in InvalidInput with the
 * input size unchanged.
 */
#include "host/lib/BasicImageProcessing.h"

#include "host/lib/DataList.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <limits>

using namespace Ostrelan;

namespace
{
	/// A 5 × 4 × 3 int16 volume whose voxel (x, y, z) holds 100 z + 10 y + x, spacing (1, 2, 3).
	std::unique_ptr<SharedImageSet> numberedVolume()
	{
		ImageDescriptor d(PixelType::Short, 5, 4, 3);
		d.setSpacing(1.0, 2.0, 3.0, true);
		// A shift other than zero, so that losing it on the way to the output would be noticed.
		d.shift = 7.0;
		auto image = std::make_unique<TypedImage<int16_t>>(d);
		for (int z = 0; z < 3; ++z)
			for (int y = 0; y < 4; ++y)
				for (int x = 0; x < 5; ++x)
					image->pointer()[d.index(x, y, z)] = int16_t(100 * z + 10 * y + x);
		auto set = std::make_unique<SharedImageSet>(std::unique_ptr<MemImage>(std::move(image)));
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		// The offset from the origin lets the tests see whether the matrix follows the crop.
		m.block<3, 1>(0, 3) = Eigen::Vector3d(4.0, -2.0, 1.0);
		set->setMatrix(m, 0);
		return set;
	}

	// The original has to be the uncropped volume, so tests that work in place pass a second,
	// untouched one.
	void expectCropOf(const SharedImageSet& original, const SharedImage& cropped, const Eigen::Vector3i& lower)
	{
		const ImageDescriptor& d = cropped.descriptor();
		EXPECT_EQ(d.shift, 7.0);
		EXPECT_EQ(d.spacing, Eigen::Vector3d(1, 2, 3));
		const auto* values = dynamic_cast<const TypedImage<int16_t>*>(cropped.mem())->pointer();
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					// Adding the lower margin leads back to the source voxel: with lower = (1, 0,
					// 1) the first cropped voxel must hold 101.
					const Eigen::Vector3i p = Eigen::Vector3i(x, y, z) + lower;
					EXPECT_EQ(values[d.index(x, y, z)], 100 * p.z() + 10 * p.y() + p.x());
					// The voxel keeps its place in the world.
					EXPECT_TRUE(cropped.pixelToWorld(Eigen::Vector3d(x, y, z)).isApprox(original.get(0)->pixelToWorld(p.cast<double>())));
				}
	}
}

TEST(BasicImageProcessing, CropInPlaceKeepsWorldPositions)
{
	auto set = numberedVolume();
	auto reference = numberedVolume();
	BasicImageProcessing crop(*set);
	crop.p_mode = BasicImageProcessing::Crop;
	crop.setCreateNew(false);
	// The first vector is cut off at the low end, the second at the high end: 5 - 1 - 2 = 2, 4 - 0
	// - 1 = 3 and 3 - 1 - 0 = 2.
	crop.setCropParams(Eigen::Vector3i(1, 0, 1), Eigen::Vector3i(2, 1, 0));
	crop.compute();
	ASSERT_EQ(crop.status(), Algorithm::Success);
	EXPECT_TRUE(crop.takeOutput().empty());
	ASSERT_EQ(set->get(0)->descriptor().dimensions(), Eigen::Vector3i(2, 3, 2));
	expectCropOf(*reference, *set->get(0), Eigen::Vector3i(1, 0, 1));
}

TEST(BasicImageProcessing, CropIntoANewSet)
{
	auto set = numberedVolume();
	BasicImageProcessing crop(*set);
	// Neither the mode nor setCreateNew() is set, so this test relies on the defaults being a crop
	// into a new set. The size becomes 5, 4 - 2 = 2 and 3 - 2 = 1.
	crop.setCropParams(Eigen::Vector3i(0, 2, 0), Eigen::Vector3i(0, 0, 2));
	crop.compute();
	ASSERT_EQ(crop.status(), Algorithm::Success);
	OwningDataList list = crop.takeOutput();
	auto out = list.extractFirstImage();
	ASSERT_TRUE(out);
	EXPECT_EQ(out->get(0)->descriptor().dimensions(), Eigen::Vector3i(5, 2, 1));
	EXPECT_EQ(set->get(0)->descriptor().dimensions(), Eigen::Vector3i(5, 4, 3));
	expectCropOf(*set, *out->get(0), Eigen::Vector3i(0, 2, 0));
}

TEST(BasicImageProcessing, CropsThatDoNotFitChangeNothing)
{
	// A negative margin, then margins that leave no column (5 - 3 - 2 = 0) and no slice (3 - 3 =
	// 0). In the fourth case the sum would wrap to -2 in 32 bits, and 5 + 2 = 7 would pass as a
	// width; in the last it would wrap to -10 and give 13 slices.
	const std::pair<Eigen::Vector3i, Eigen::Vector3i> cases[] = {
		{Eigen::Vector3i(-1, 0, 0), Eigen::Vector3i::Zero()},
		{Eigen::Vector3i(3, 0, 0), Eigen::Vector3i(2, 0, 0)},
		{Eigen::Vector3i::Zero(), Eigen::Vector3i(0, 0, 3)},
		// Margins whose sum passes the int limit: wrapped around, it would leave a size that looks valid.
		{Eigen::Vector3i(std::numeric_limits<int>::max(), 0, 0), Eigen::Vector3i(std::numeric_limits<int>::max(), 0, 0)},
		{Eigen::Vector3i(0, 0, std::numeric_limits<int>::max()), Eigen::Vector3i(0, 0, std::numeric_limits<int>::max() - 8)},
	};
	for (const auto& [lower, upper] : cases)
	{
		auto set = numberedVolume();
		BasicImageProcessing crop(*set);
		// In place, so that a crop carried out by mistake would show in the input set.
		crop.setCreateNew(false);
		crop.setCropParams(lower, upper);
		crop.compute();
		EXPECT_EQ(crop.status(), Algorithm::InvalidInput);
		EXPECT_EQ(set->get(0)->descriptor().dimensions(), Eigen::Vector3i(5, 4, 3));
	}
	auto set = numberedVolume();
	BasicImageProcessing other(*set);
	other.p_mode = 2;
	other.compute();
	EXPECT_EQ(other.status(), Algorithm::InvalidInput);
}

TEST(BasicImageProcessing, FloatCopyKeepsValuesLayoutAndInput)
{
	auto set = numberedVolume();
	set->setName("projections");
	BasicImageProcessing copy(*set);
	copy.p_mode = BasicImageProcessing::FloatCopy;
	copy.setCreateNew(true);
	copy.compute();
	ASSERT_EQ(copy.status(), Algorithm::Success);
	OwningDataList output = copy.takeOutput();
	std::unique_ptr<SharedImageSet> floats = output.extractFirstImage();
	ASSERT_NE(floats, nullptr);
	ASSERT_EQ(floats->size(), 1);
	EXPECT_EQ(floats->name(), "projections");
	const SharedImage& image = *floats->get(0);
	EXPECT_EQ(image.descriptor().pixelType, PixelType::Float);
	EXPECT_EQ(image.descriptor().dimensions(), Eigen::Vector3i(5, 4, 3));
	EXPECT_EQ(image.descriptor().spacing, Eigen::Vector3d(1, 2, 3));
	EXPECT_TRUE(image.matrix().isApprox(set->get(0)->matrix()));
	const MemImage* source = set->get(0)->mem();
	// Compares the stored numbers across the two pixel types. They reach at most 234, which float
	// holds exactly.
	for (size_t i = 0; i < source->size(); ++i)
		ASSERT_EQ(image.mem()->valueDouble(i), source->valueDouble(i)) << i;
	// Voxel 0 stores 0, so both sides convert the same stored value. They agree only if the shift
	// of 7 came along with the copy.
	EXPECT_EQ(image.descriptor().storageToOriginal(image.mem()->valueDouble(0)), set->get(0)->descriptor().storageToOriginal(0.0));
	// The input is untouched.
	EXPECT_EQ(set->get(0)->descriptor().pixelType, PixelType::Short);
}

// Mode 7 passes the frames through: in place nothing changes; a new set is a deep copy.
TEST(BasicImageProcessing, PassThroughLeavesValuesAndGeometry)
{
	auto set = numberedVolume();
	auto reference = numberedVolume();
	const SharedImage* frame = set->get(0);
	BasicImageProcessing inPlace(*set);
	inPlace.p_mode = BasicImageProcessing::PassThrough;
	inPlace.setCreateNew(false);
	inPlace.compute();
	ASSERT_EQ(inPlace.status(), Algorithm::Success);
	EXPECT_TRUE(inPlace.takeOutput().empty());
	// The frame is still the same object, not an equal replacement.
	EXPECT_EQ(set->get(0), frame);
	expectCropOf(*reference, *set->get(0), Eigen::Vector3i::Zero());

	BasicImageProcessing copy(*set);
	// Written as a number here, so this part depends on 7 remaining the value of the mode.
	copy.p_mode = 7;
	copy.setCreateNew(true);
	copy.compute();
	ASSERT_EQ(copy.status(), Algorithm::Success);
	std::unique_ptr<SharedImageSet> out = copy.takeOutput().extractFirstImage();
	ASSERT_NE(out, nullptr);
	ASSERT_EQ(out->size(), 1);
	EXPECT_NE(out->get(0), frame);
	expectCropOf(*reference, *out->get(0), Eigen::Vector3i::Zero());
}
