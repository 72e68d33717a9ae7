/*
 * Resamples small synthetic images onto other pixel grids and checks the values found there. The
 * first test maps each target pixel to world space and back into the source grid, which gives both
 * the expected value and whether the pixel lies inside the source. The second uses an image with
 * the two values 1 and 3, where any mixing of neighbours shows as a third value. The last covers
 * inputs that yield a null result and one log record per call.
 */
#include "host/core/Log.h"
#include "host/lib/Data.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "host/ml/ImageResampler.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::ML;

namespace
{
	// Linear in x and y, so linear interpolation between pixels reproduces it up to rounding at
	// any position. That lets the test compare against the formula instead of a second
	// interpolator.
	double ramp(const Eigen::Vector3d& w) { return 1.0 + 0.5 * w.x() - 0.25 * w.y(); }

	// The rotation about z is applied first and the shift second, so the shift is given in world
	// axes and is not rotated.
	Eigen::Matrix4d rigid(double degrees, const Eigen::Vector3d& shift)
	{
		Eigen::Affine3d a = Eigen::Translation3d(shift) * Eigen::AngleAxisd(degrees * std::numbers::pi / 180.0, Eigen::Vector3d::UnitZ());
		return a.matrix();
	}
}

TEST(ImageResampler, LinearRampOnRotatedShiftedGridsAndZeroOutside)
{
	// Two channels: the ramp and its negative.
	auto source = std::make_unique<TypedImage<float>>(32, 32, 1, 2);
	const Eigen::Matrix4d sourceToWorld = rigid(0.0, Eigen::Vector3d(0.5, 0.0, 0.0));
	ImageDescriptorWorld sourceWorld(source->descriptor(), sourceToWorld);
	for (int y = 0; y < 32; ++y)
		for (int x = 0; x < 32; ++x)
		{
			const double v = ramp(sourceWorld.pixelToWorld(Eigen::Vector3d(x, y, 0)));
			source->pointer()[source->descriptor().index(x, y, 0, 0)] = float(v);
			source->pointer()[source->descriptor().index(x, y, 0, 1)] = float(-v);
		}
	SharedImageSet set;
	set.add(std::move(source));
	set.setMatrixToWorld(sourceToWorld, 0);
	// The second frame is a copy with the same placement, so one source formula serves both frames
	// while each has its own target grid.
	set.add(std::shared_ptr<SharedImage>(set.get(0)->clone()));
	set.setMatrixToWorld(sourceToWorld, 1);

	// Double and one channel differ on purpose from the source's float and two channels; the
	// checks below expect the source's values to win.
	ImageDescriptor grid(PixelType::Double, 16, 12, 1, 1); // type and channels come from the source
	grid.spacing = Eigen::Vector3d(1.1, 0.9, 1.0);
	std::vector<ImageDescriptorWorld> targets = {
		ImageDescriptorWorld(grid, rigid(30.0, Eigen::Vector3d(2.0, -1.5, 0.0))),
		ImageDescriptorWorld(grid, rigid(-20.0, Eigen::Vector3d(14.0, 3.0, 0.0))), // partly outside
	};
	auto out = ImageResampler::resample(set, targets);
	ASSERT_TRUE(out);
	ASSERT_EQ(out->size(), 2);
	int inside = 0, outside = 0;
	for (int f = 0; f < 2; ++f)
	{
		auto* image = dynamic_cast<TypedImage<float>*>(out->mem(f));
		ASSERT_TRUE(image);
		EXPECT_EQ(image->descriptor().channels, 2);
		EXPECT_EQ(image->descriptor().width, 16);
		EXPECT_EQ(image->descriptor().height, 12);
		EXPECT_TRUE(image->descriptor().spacing.isApprox(grid.spacing));
		EXPECT_TRUE(out->matrixToWorld(f).isApprox(targets[size_t(f)].matrixToWorld()));
		for (int y = 0; y < 12; ++y)
			for (int x = 0; x < 16; ++x)
			{
				const Eigen::Vector3d world = targets[size_t(f)].pixelToWorld(Eigen::Vector3d(x, y, 0));
				const Eigen::Vector3d p = sourceWorld.worldToPixel(world);
				const float v0 = image->pointer()[image->descriptor().index(x, y, 0, 0)];
				const float v1 = image->pointer()[image->descriptor().index(x, y, 0, 1)];
				// Between the centres of the first and last pixel all neighbours exist, so the
				// ramp must be met. Beyond half a pixel outside, the result must be zero. A
				// position such as 31.3 lies in the border band between the two and is not
				// checked.
				if (p.x() >= 0 && p.x() <= 31 && p.y() >= 0 && p.y() <= 31)
				{
					++inside;
					EXPECT_NEAR(v0, ramp(world), 1e-4) << x << "," << y;
					EXPECT_NEAR(v1, -ramp(world), 1e-4);
				}
				else if (p.x() < -0.5 || p.x() > 31.5 || p.y() < -0.5 || p.y() > 31.5)
				{
					++outside;
					EXPECT_EQ(v0, 0.0f);
					EXPECT_EQ(v1, 0.0f);
				}
			}
	}
	// The two grids hold 2 * 16 * 12 = 384 pixels together. These bounds make sure that both
	// branches above were really exercised.
	EXPECT_GT(inside, 250);
	EXPECT_GT(outside, 20);
}

TEST(ImageResampler, LabelsStayLabelsAndNearestOnRequest)
{
	auto labels = std::make_unique<TypedImage<uint8_t>>(8, 4, 1, 1);
	for (int y = 0; y < 4; ++y)
		for (int x = 0; x < 8; ++x)
			labels->pointer()[labels->descriptor().index(x, y)] = x < 4 ? 1 : 3;
	// Same layout of 1 and 3 as the labels, but as float without a label modality, so that the
	// nearest flag alone has to prevent blending.
	auto ramp = std::make_unique<TypedImage<float>>(8, 4, 1, 1);
	for (int y = 0; y < 4; ++y)
		for (int x = 0; x < 8; ++x)
			ramp->pointer()[ramp->descriptor().index(x, y)] = x < 4 ? 1.0f : 3.0f;
	ImageDescriptor fine(PixelType::UByte, 21, 9, 1, 1);
	fine.spacing = Eigen::Vector3d(0.37, 0.41, 1.0);
	const std::vector<ImageDescriptorWorld> target = {ImageDescriptorWorld(fine, rigid(7.0, Eigen::Vector3d(0.13, 0.0, 0.0)))};

	struct Case
	{
		const char* label;
		bool labelMap;
		bool nearest;
	};
	// Each case has one reason for nearest sampling: the label map is resampled with the flag off,
	// the float image with it on.
	for (const Case& c : {Case{"label map", true, false}, Case{"nearest flag", false, true}})
	{
		SCOPED_TRACE(c.label);
		SharedImageSet set;
		if (c.labelMap)
		{
			set.add(labels->clone());
			set.setModality(Data::LabelMap);
		}
		else
			set.add(ramp->clone());
		auto out = ImageResampler::resample(set, target, c.nearest);
		ASSERT_TRUE(out);
		std::set<double> seen;
		const Image* image = out->img(0);
		for (int y = 0; y < 9; ++y)
			for (int x = 0; x < 21; ++x)
				seen.insert(c.labelMap ? double(static_cast<const TypedImage<uint8_t>*>(image)->pointer()[x + 21 * y])
									   : double(static_cast<const TypedImage<float>*>(image)->pointer()[x + 21 * y]));
		EXPECT_TRUE(seen.count(1) && seen.count(3));
		EXPECT_FALSE(seen.count(2));
		// Zero is accepted because the rotated target grid may reach outside the source.
		for (double v : seen)
			EXPECT_TRUE(v == 0 || v == 1 || v == 3) << v;
	}
	// Linear interpolation of the same float image does give values in between.
	SharedImageSet set;
	set.add(ramp->clone());
	auto blended = ImageResampler::resample(set, target, false);
	ASSERT_TRUE(blended);
	bool between = false;
	for (int i = 0; i < 21 * 9; ++i)
	{
		const float v = static_cast<const TypedImage<float>*>(blended->img(0))->pointer()[i];
		// Blending with the zero outside gives values below 1, so the range from 1.01 to 2.99
		// shows mixing of the two image values themselves.
		between = between || (v > 1.01f && v < 2.99f);
	}
	EXPECT_TRUE(between);
}

TEST(ImageResampler, MismatchedDescriptorsOrEmptySetGiveNull)
{
	LogRecorder rec(0);
	SharedImageSet empty;
	ImageDescriptor grid(PixelType::Float, 4, 4, 1, 1);
	EXPECT_EQ(ImageResampler::resample(empty, {ImageDescriptorWorld(grid)}), nullptr);
	SharedImageSet three;
	for (int i = 0; i < 3; ++i)
		three.add(std::make_unique<TypedImage<float>>(4, 4, 1, 1));
	// Three frames match neither two descriptors nor none. With the empty set above that makes
	// three failed calls, hence three records.
	EXPECT_EQ(ImageResampler::resample(three, {ImageDescriptorWorld(grid), ImageDescriptorWorld(grid)}), nullptr);
	EXPECT_EQ(ImageResampler::resample(three, {}), nullptr);
	EXPECT_EQ(rec.count("ML.ImageResampler"), 3u);
}
