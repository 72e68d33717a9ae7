#include "ImageMathTestUtils.h"

#include "host/gl/ImageProgram.h"
#include "host/imagemath/GlEvaluation.h"
#include "host/imagemath/ImageMath.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Ostrelan;
using namespace Ostrelan::ImageMath;
using namespace Ostrelan::ImageMath::testing;

namespace
{
	using Centre = ChannelWiseScalar<double, 3>;

	auto ballTest(const SharedImage& image, const Centre& centre, double radius)
	{
		return (makeCoordinates(image, CoordinateType::Pixel) - centre).length() < Scalar<double>(radius);
	}
}

TEST(CoordinatesAndBall, CpuValuesOfTheCoordinatesAndTheTest)
{
	auto image = makeImage<float>(4, 3, 2, 1, [](size_t) { return 0.0; });
	image->setSpacing(Eigen::Vector3d(0.5, 2.0, 3.0), true);
	const internal::PixelPos origin{0, 0, 0, 0}, p{0, 3, 1, 1};
	EXPECT_EQ(makeCoordinates(*image, CoordinateType::Pixel).valueAt(origin, 0), 0.0);
	EXPECT_EQ(makeCoordinates(*image, CoordinateType::Pixel).valueAt(p, 2), 1.0);
	// Image coordinates: pixelToImage of the description; a channel beyond z reads 1.
	const Eigen::Vector3d mm = image->descriptor().pixelToImage(Eigen::Vector3d(3, 1, 1));
	for (int m = 0; m < 3; ++m)
		EXPECT_DOUBLE_EQ(makeCoordinates(*image, CoordinateType::Image).valueAt(p, m), mm[m]) << m;
	EXPECT_EQ(makeCoordinates(*image, CoordinateType::Image).valueAt(p, 3), 1.0);
	// Any type other than image, texture and pixel reads world coordinates.
	Eigen::Matrix4d worldToImage = Eigen::Matrix4d::Identity();
	worldToImage(1, 3) = 4.0;
	image->setMatrix(worldToImage);
	const auto world = makeCoordinates(*image, CoordinateType::World);
	const auto unknown = makeCoordinates(*image, CoordinateType(7));
	EXPECT_DOUBLE_EQ(world.valueAt(p, 1), mm[1] - 4.0);
	EXPECT_DOUBLE_EQ(unknown.valueAt(p, 1), mm[1] - 4.0);

	// The test at radius 4 about (64, 64, 64): (68, 64, 64) lies on the sphere and gives 0, (67, 64, 64) 1.
	auto big = makeImage<float>(1, 1, 1, 1, [](size_t) { return 0.0; });
	const auto test = ballTest(*big, Centre(std::array<double, 3>{64.0, 64.0, 64.0}), 4.0);
	EXPECT_EQ(test.valueAt(internal::PixelPos{0, 68, 64, 64}, 0), 0.0);
	EXPECT_EQ(test.valueAt(internal::PixelPos{0, 67, 64, 64}, 0), 1.0);
	EXPECT_EQ(test.imgDesc().pixelType, PixelType::UByte);
	EXPECT_EQ(test.imgDesc().channels, 1);
}

TEST(CoordinatesAndBall, WritingTheTestIntoTargets)
{
	for (bool gpu : {false, true})
	{
		SCOPED_TRACE(gpu ? "GPU" : "CPU");
		// Every channel of a two-channel target receives the test's value.
		auto two = makeImage<float>(8, 8, 8, 2, [](size_t) { return 5.0; });
		// An unsigned 16-bit target with a shift stores the storage values of 1 and 0.
		auto shifted = makeImage<uint16_t>(8, 8, 8, 1, [](size_t) { return 5.0; });
		shifted->setShift(100.0);
		const auto run = [&] {
			const Centre centre(std::array<double, 3>{4.0, 4.0, 4.0});
			Array<SharedImage> t2(two.get()), t16(shifted.get());
			t2 = ballTest(*two, centre, 2.5);
			t16 = ballTest(*shifted, centre, 2.5);
		};
		if (gpu)
		{
			ASSERT_TRUE(two->syncGl() && shifted->syncGl());
			const auto before = internal::assignGlCounts();
			run();
			EXPECT_EQ(internal::assignGlCounts().rendered, before.rendered + 2);
		}
		else
			std::thread(run).join();
		for (int z = 0; z < 8; ++z)
			for (int y = 0; y < 8; ++y)
				for (int x = 0; x < 8; ++x)
				{
					const bool inside = std::sqrt(double((x - 4) * (x - 4) + (y - 4) * (y - 4) + (z - 4) * (z - 4))) < 2.5;
					const size_t i = size_t((z * 8 + y) * 8 + x);
					EXPECT_EQ(valueAt<float>(two, 2 * i), inside ? 1.0 : 0.0);
					EXPECT_EQ(valueAt<float>(two, 2 * i + 1), inside ? 1.0 : 0.0);
					EXPECT_EQ(valueAt<uint16_t>(shifted, i), inside ? 101.0 : 100.0);
				}
	}
}

TEST(CoordinatesAndBall, ChannelWiseScalarNamesAndArguments)
{
	const Centre a(std::array<double, 3>{1.0, 2.0, 3.0});
	EXPECT_EQ(a.evalString(false), "uninitialized");
	EXPECT_FALSE(a.isUniformOwner());

	// Tagged in one pass with prefix P: numbered in tagging order, one counter for every channel count.
	const Centre b(std::array<double, 3>{4.0, 5.0, 6.0});
	const ChannelWiseScalar<double, 2> c(std::array<double, 2>{7.0, 8.0});
	internal::TagMap tags;
	internal::CounterMap counters;
	a.tagAndAssignNames(tags, counters, "P");
	b.tagAndAssignNames(tags, counters, "P");
	c.tagAndAssignNames(tags, counters, "P");
	EXPECT_EQ(a.identifier(), "PchannelWiseScalardouble0");
	EXPECT_EQ(b.identifier(), "PchannelWiseScalardouble1");
	EXPECT_EQ(c.identifier(), "PchannelWiseScalardouble2");
	std::string uniforms;
	a.getUniformDefinitionList(uniforms, {}, "P");
	EXPECT_EQ(uniforms, "uniform vec3 PchannelWiseScalardouble0;\n");
	EXPECT_EQ(b.evalString(true), "channelWiseScalardouble0");

	// Bound under prefix Q: the uniform named with P replaced by Q receives the three values.
	auto program = GL::ImageProgram::fromSource(
		"in vec3 texCoord;\nout vec4 fragColor;\nuniform vec3 QchannelWiseScalardouble0;\nvoid main() { fragColor = vec4(QchannelWiseScalardouble0, 1.0); }\n");
	const Centre d(std::array<double, 3>{1.5, 2.5, 3.5});
	internal::TagMap tagsD;
	internal::CounterMap countersD;
	d.tagAndAssignNames(tagsD, countersD, "P");
	program->enable();
	EXPECT_EQ(d.setArguments(*program, {}, "Q"), 1);
	EXPECT_EQ(program->arguments().at("QchannelWiseScalardouble0"), (std::vector<double>{1.5, 2.5, 3.5}));
	program->disable();
	// A node that does not declare the uniform sets nothing.
	const Centre untagged(std::array<double, 3>{0.0, 0.0, 0.0});
	EXPECT_EQ(untagged.setArguments(*program, {}, "Q"), 0);
}
