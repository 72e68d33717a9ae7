/*
 * Tests box masks, which keep a pixel when its centre, in coordinates normalised to the image
 * size, lies within a closed box. The answer of maskValue() is the common measure: the explicit
 * CPU mask, the resized mask and, where a GL context is current, the GPU mask are compared with it
 * directly or by way of each other. The last test works through MaskEditor, which sets, configures
 * and removes such a mask on a frame of a set and announces real changes through the frame's
 * signal.
 */
#include "host/core/Properties.h"
#include "host/gl/GlMask.h"
#include "host/lib/BoxMask.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/MaskEditor.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Ostrelan;

namespace
{
	// The zeros match the 0.0f that the tests pass to maskValue() as its second argument.
	std::shared_ptr<SharedImage> zeroImage(const Eigen::Vector3i& dims)
	{
		auto img = TypedImage<float>::create(dims.x(), dims.y(), dims.z(), 1);
		for (size_t i = 0; i < img->size(); ++i)
			(*img)[i] = 0.0f;
		return std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(img)));
	}
}

TEST(BoxMask, KeepsPixelsWhoseCentresLieInTheBox)
{
	BoxMask mask(Eigen::Vector3i(8, 8, 1));
	// The centre of column x is (x + 0.5) / 8. Columns 2 and 3 give 0.3125 and 0.4375, within 0.25
	// to 0.5, while column 4 gives 0.5625. In y, row 5 at 0.6875 is the last one below 0.75. The
	// single slice has its centre at 0.5.
	mask.setBox(Eigen::Vector3f(0.25f, 0.25f, -1.0f), Eigen::Vector3f(0.5f, 0.75f, 1.0f));
	for (int y = 0; y < 8; ++y)
		for (int x = 0; x < 8; ++x)
		{
			const bool kept = x >= 2 && x <= 3 && y >= 2 && y <= 5;
			EXPECT_EQ(mask.maskValue(Eigen::Vector3i(x, y, 0), 0.0f), kept ? 1 : 0) << x << ", " << y;
		}
	// Centres exactly on the corners are kept: (1 + 0.5) / 8 = 0.1875 and (4 + 0.5) / 8 = 0.5625.
	BoxMask onEdge(Eigen::Vector3i(8, 1, 1));
	// Both limits are exact in binary floating point, so the comparison on the border is not
	// blurred by rounding.
	onEdge.setBox(Eigen::Vector3f(0.1875f, 0.0f, 0.0f), Eigen::Vector3f(0.5625f, 1.0f, 1.0f));
	EXPECT_EQ(onEdge.maskValue(Eigen::Vector3i(1, 0, 0), 0.0f), 1);
	EXPECT_EQ(onEdge.maskValue(Eigen::Vector3i(4, 0, 0), 0.0f), 1);
	EXPECT_EQ(onEdge.maskValue(Eigen::Vector3i(0, 0, 0), 0.0f), 0);
	EXPECT_EQ(onEdge.maskValue(Eigen::Vector3i(5, 0, 0), 0.0f), 0);
}

TEST(BoxMask, CpuGpuAndResizedMaskAgree)
{
	// One flat image and one volume with three different sizes, where swapped axes would show.
	for (const Eigen::Vector3i& dims : {Eigen::Vector3i(8, 8, 1), Eigen::Vector3i(10, 7, 6)})
	{
		SCOPED_TRACE(dims.z());
		BoxMask mask(dims);
		// For the volume, 0.3 removes slices 0 and 1, with centres at 0.083 and 0.25. The flat
		// image has z limits that keep its one slice.
		mask.setBox(Eigen::Vector3f(0.25f, 0.25f, dims.z() > 1 ? 0.3f : -1.0f), Eigen::Vector3f(0.5f, 0.75f, 1.0f));
		const auto image = zeroImage(dims);
		auto cpu = mask.createExplicitMask(*image);
		ASSERT_TRUE(cpu);
		// The explicit mask is stored with x running fastest, then y, then z.
		for (int z = 0; z < dims.z(); ++z)
			for (int y = 0; y < dims.y(); ++y)
				for (int x = 0; x < dims.x(); ++x)
					EXPECT_EQ(cpu->pointer()[size_t((z * dims.y() + y) * dims.x() + x)], mask.maskValue(Eigen::Vector3i(x, y, z), 0.0f));

		// The resized mask keeps the normalised box: each pixel of the new grid is kept exactly when its
		// centre lies in the box.
		auto resized = mask.resizedMask(Eigen::Vector3i(dims.x() * 2, dims.y() * 2, dims.z()));
		auto* box = dynamic_cast<BoxMask*>(resized.get());
		ASSERT_NE(box, nullptr);
		EXPECT_EQ(box->min(), mask.min());
		EXPECT_EQ(box->max(), mask.max());
		EXPECT_EQ(box->dimensions(), Eigen::Vector3i(dims.x() * 2, dims.y() * 2, dims.z()));
		const Eigen::Vector3i fine = box->dimensions();
		int kept = 0;
		for (int z = 0; z < fine.z(); ++z)
			for (int y = 0; y < fine.y(); ++y)
				for (int x = 0; x < fine.x(); ++x)
				{
					// Works out the expected answer in double and apart from the mask's own code,
					// with both limits included.
					const Eigen::Vector3d centre((x + 0.5) / fine.x(), (y + 0.5) / fine.y(), (z + 0.5) / fine.z());
					const bool inside = (centre.array() >= mask.min().cast<double>().array()).all() &&
						(centre.array() <= mask.max().cast<double>().array()).all();
					kept += inside;
					EXPECT_EQ(resized->maskValue(Eigen::Vector3i(x, y, z), 0.0f), inside ? 1 : 0);
				}
		// Without a kept pixel the comparison above would also pass for a mask that is zero
		// throughout.
		EXPECT_GT(kept, 0);

		// The CPU checks above run in any case; only the comparison with the GPU needs a context.
		if (!GL::hasCurrentContext())
			continue;
		ASSERT_NE(mask.glMask(), nullptr);
		auto gpu = mask.glMask()->createExplicitMaskGl(*image->gl(), false);
		ASSERT_TRUE(gpu);
		TypedImage<uint8_t> back(gpu->descriptor());
		ASSERT_TRUE(gpu->download(back));
		for (size_t i = 0; i < back.size(); ++i)
			EXPECT_EQ(back[i], cpu->pointer()[i]) << i;
	}
}

TEST(MaskEditor, BoxesTheFocusedFrameAndAnnouncesEachChange)
{
	SharedImageSet set;
	for (int i = 0; i < 3; ++i)
		set.add(zeroImage(Eigen::Vector3i(8, 8, 1)));
	// Frame 2 gets the focus, so the index -1 used below refers to it.
	set.setFocus(2);
	int changes[3] = {0, 0, 0};
	// The index is captured by value because the loop variable is gone when the signal fires.
	for (int i = 0; i < 3; ++i)
		set.get(i)->signalPropertiesChanged.connect(nullptr, [&changes, i](SharedImage*) { ++changes[i]; });

	MaskEditor editor(set);
	EXPECT_TRUE(editor.setMaskMode(0));
	EXPECT_FALSE(editor.setMaskMode(1));
	EXPECT_EQ(editor.mask(-1), nullptr);
	ASSERT_TRUE(editor.setMaskType(3, -1));
	EXPECT_EQ(editor.mask(0), nullptr);
	EXPECT_EQ(editor.mask(1), nullptr);
	auto mask = editor.mask(2);
	ASSERT_NE(dynamic_cast<BoxMask*>(mask.get()), nullptr);
	// Editor and set share one mask object, so a later change of the box is seen through both.
	EXPECT_EQ(set.mask(2), mask);
	EXPECT_EQ(changes[0] + changes[1], 0);
	EXPECT_EQ(changes[2], 1);

	// A second type 3 keeps the box.
	ASSERT_TRUE(editor.setMaskType(3, 2));
	EXPECT_EQ(editor.mask(2), mask);
	// Still 1: asking for the type already in place changes nothing and is not announced.
	EXPECT_EQ(changes[2], 1);

	Properties p;
	editor.configuration(&p);
	Eigen::Vector3f min, max;
	ASSERT_TRUE(p.param("min", min));
	ASSERT_TRUE(p.param("max", max));
	// A new box spans the whole image, so at first it removes nothing.
	EXPECT_EQ(min, Eigen::Vector3f(0, 0, 0));
	EXPECT_EQ(max, Eigen::Vector3f(1, 1, 1));
	p.setParam("min", Eigen::Vector3f(0.25f, 0.25f, -1.0f));
	p.setParam("max", Eigen::Vector3f(0.5f, 0.75f, 1.0f));
	editor.configure(&p);
	EXPECT_EQ(changes[2], 2);
	// The pointer fetched earlier sees the new limits, so configure() changed the existing mask.
	// Pixel (2, 5) has its centre at (0.3125, 0.6875) and is kept; column 4 lies at 0.5625, beyond
	// 0.5.
	EXPECT_EQ(mask->maskValue(Eigen::Vector3i(2, 5, 0), 0.0f), 1);
	EXPECT_EQ(mask->maskValue(Eigen::Vector3i(4, 5, 0), 0.0f), 0);

	// Type 0 removes the mask, which counts as the third change.
	ASSERT_TRUE(editor.setMaskType(0, -1));
	EXPECT_EQ(editor.mask(2), nullptr);
	EXPECT_EQ(changes[2], 3);
	// Frame 7 does not exist in a set of three, and type 5 is not accepted. Both calls report this
	// by returning false.
	EXPECT_FALSE(editor.setMaskType(3, 7));
	EXPECT_FALSE(editor.setMaskType(5, 0));
	EXPECT_EQ(changes[0] + changes[1], 0);
}
