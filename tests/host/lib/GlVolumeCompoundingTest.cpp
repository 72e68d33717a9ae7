/*
 * Runs GlVolumeCompounding through AlgorithmUtils on small volumes of constant value, for which
 * the right result can be worked out voxel by voxel. The first test compounds two overlapping
 * volumes of different spacing and checks modality, grid and values. The second checks that a
 * single volume is not compatible and that a failed run returns nothing and logs its status code.
 */
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/AlgorithmUtils.h"
#include "host/lib/DataList.h"
#include "host/lib/GlVolumeCompounding.h"
#include "host/lib/ImageDescriptorWorld.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

using namespace Ostrelan;

namespace
{
	// A volume of cubic voxels all holding value, placed by a translation alone. Its box spans
	// centre ± d · spacing / 2: 6 voxels of 0.5 around x = 4 reach from 2.5 to 5.5.
	std::shared_ptr<SharedImage> constantVolume(const Eigen::Vector3i& d, double spacing, float value, const Eigen::Vector3d& centre)
	{
		auto mem = TypedImage<float>::create(d[0], d[1], d[2]);
		mem->setSpacing(Eigen::Vector3d::Constant(spacing), true);
		std::fill(mem->pointer(), mem->pointer() + mem->size(), value);
		auto image = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem)));
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.block<3, 1>(0, 3) = centre;
		image->setMatrixToWorld(m);
		return image;
	}
}

TEST(GlVolumeCompoundingTest, MeanOverTheUnionAtTheFinestSpacing)
{
	// A: 8 mm cube of 1 mm voxels around the origin, value 2; B: 3 mm cube of 0.5 mm voxels around (4,0,0), value 6.
	SharedImageSet set;
	set.add(constantVolume({8, 8, 8}, 1.0, 2.0f, Eigen::Vector3d::Zero()));
	set.add(constantVolume({6, 6, 6}, 0.5, 6.0f, Eigen::Vector3d(4.0, 0.0, 0.0)));
	set.setModality(Data::CT);
	std::optional<OwningDataList> out = AlgorithmUtils::execute<GlVolumeCompounding>(DataList(std::vector<Data*>{&set}), Properties());
	ASSERT_TRUE(out.has_value());
	std::unique_ptr<SharedImageSet> result = out->extractFirstImage();
	ASSERT_NE(result, nullptr);
	EXPECT_EQ(result->modality(), Data::CT);
	// Union box x in [−4, 5.5], y and z in [−4, 4]; spacing 0.5.
	const ImageDescriptorWorld grid = result->get(0)->descriptorWorld();
	// 9.5 mm in x at 0.5 mm gives 19 voxels; 8 mm in y and z gives 16 each.
	EXPECT_EQ(grid.dimensions(), Eigen::Vector3i(19, 16, 16));
	EXPECT_TRUE(grid.spacing.isApprox(Eigen::Vector3d::Constant(0.5)));
	const auto* values = static_cast<const TypedImage<float>*>(result->mem(0));
	int both = 0;
	for (int z = 0; z < 16; ++z)
		for (int y = 0; y < 16; ++y)
			for (int x = 0; x < 19; ++x)
			{
				const Eigen::Vector3d w = grid.pixelToWorld(Eigen::Vector3d(x, y, z));
				const bool inA = (w.array().abs() <= 4.0).all();
				const bool inB = ((w - Eigen::Vector3d(4, 0, 0)).array().abs() <= 1.5).all();
				// The overlap holds the mean (2 + 6) / 2 = 4. The union box also has places in
				// neither volume, such as x = 5, y = 3, where 0 is expected.
				const double expected = inA && inB ? 4.0 : inA ? 2.0 : inB ? 6.0 : 0.0;
				both += inA && inB;
				ASSERT_NEAR(values->pointer()[(size_t(z) * 16 + size_t(y)) * 19 + size_t(x)], expected, 1e-6) << x << " " << y << " " << z;
			}
	// Guards against a grid placed so that the overlap case above was never reached.
	EXPECT_GT(both, 0);
}

TEST(GlVolumeCompoundingTest, RefusedInputs)
{
	SharedImageSet one;
	one.add(constantVolume({4, 4, 4}, 1.0, 1.0f, Eigen::Vector3d::Zero()));
	EXPECT_FALSE(GlVolumeCompounding::createCompatible(DataList(std::vector<Data*>{&one}), nullptr));
	// Two-channel volumes cannot be compounded: status 2.
	SharedImageSet two;
	for (int i = 0; i < 2; ++i)
		two.add(std::unique_ptr<MemImage>(TypedImage<float>::create(4, 4, 4, 2)));
	// The recorder has to exist before the run to catch the message.
	LogRecorder log;
	EXPECT_FALSE(AlgorithmUtils::execute<GlVolumeCompounding>(DataList(std::vector<Data*>{&two}), Properties()).has_value());
	EXPECT_TRUE(log.contains(Log::ERROR, "AlgorithmUtils", "Execution of algorithm failed, returned status code: 2"));
}
