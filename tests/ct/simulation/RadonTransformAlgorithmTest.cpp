/*
 * Runs the Radon transform on a uniform 8 x 8 image and checks the sinogram's columns, its status
 * and which inputs it accepts. One algorithm object serves the whole test, so each stage starts
 * from the step angle left by the one before, and each output is taken before the next compute.
 */
#include "ct/simulation/RadonTransformAlgorithm.h"

#include "host/core/Properties.h"
#include "host/lib/DataList.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;

TEST(RadonTransformAlgorithm, AnglesStatusAndCompatibility)
{
	auto image = TypedImage<float>::create(8, 8);
	image->fill(1.0f);
	// The move leaves image null, so the pixels are reachable only through input from here on.
	SharedImageSet input(std::unique_ptr<MemImage>(std::move(image)));
	RadonTransformAlgorithm algorithm(input);
	EXPECT_EQ(algorithm.p_stepAngle.attribute("min"), "0.001");
	int outputs = 0;
	algorithm.signalOutputChanged.connect(nullptr, [&] { ++outputs; });

	// Defaults 0, 180, 1: 180 columns, column c at world x = c degrees.
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	EXPECT_EQ(outputs, 1);
	{
		std::unique_ptr<SharedImageSet> sinogram = algorithm.takeOutput().extractFirstImage();
		ASSERT_TRUE(sinogram);
		EXPECT_EQ(sinogram->mem(0)->descriptor().width, 180);
		// The end angle is exclusive: columns 0 to 179 cover 0 to 179 degrees, with none at 180.
		EXPECT_NEAR(sinogram->get(0)->pixelToWorld(Eigen::Vector3d(179, 0, 0)).x(), 179.0, 1e-9);
	}
	algorithm.p_stepAngle = 30.0;
	algorithm.compute();
	std::unique_ptr<SharedImageSet> sinogram = algorithm.takeOutput().extractFirstImage();
	ASSERT_TRUE(sinogram);
	// 180 / 30 = 6 columns, the last at 5 * 30 = 150 degrees.
	EXPECT_EQ(sinogram->mem(0)->descriptor().width, 6);
	EXPECT_NEAR(sinogram->get(0)->pixelToWorld(Eigen::Vector3d(5, 0, 0)).x(), 150.0, 1e-9);
	// Taking hands the sinogram over, so a second take without another compute finds nothing.
	EXPECT_EQ(algorithm.takeOutput().extractFirstImage(), nullptr);

	// A step of 0 given as a setting is refused and the step before stays; set directly, the transform
	// fails with its status and no sinogram.
	Properties p;
	p.setParam("stepAngle", 0.0);
	algorithm.configure(&p);
	EXPECT_EQ(algorithm.p_stepAngle.value(), 30.0);
	algorithm.p_stepAngle = 0.0;
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
	EXPECT_EQ(algorithm.takeOutput().extractFirstImage(), nullptr);

	// Exactly one single-channel image set is accepted; two channels, an empty list or two entries
	// are refused.
	EXPECT_TRUE(RadonTransformAlgorithm::createCompatible(DataList(std::vector<Data*>{&input}), nullptr));
	SharedImageSet twoChannels(TypedImage<float>::create(4, 4, 1, 2));
	EXPECT_FALSE(RadonTransformAlgorithm::createCompatible(DataList(std::vector<Data*>{&twoChannels}), nullptr));
	EXPECT_FALSE(RadonTransformAlgorithm::createCompatible(DataList(), nullptr));
	EXPECT_FALSE(RadonTransformAlgorithm::createCompatible(DataList(std::vector<Data*>{&input, &input}), nullptr));
}
