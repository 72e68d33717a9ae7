/*
 * Checks that the threshold mask is 1 where the source lies below the threshold and 0 elsewhere,
 * and that a mask which can't be written is reported by a false return and a log entry. Small
 * one-row images are built from a function of the pixel index, and masks whose content is checked
 * start at 7, a value the operation doesn't produce.
 */
#include "ct/reconstruction/decorators/beamhardening/ThresholdMask.h"
#include "host/core/Log.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include "tests/host/imagemath/ImageMathTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

using namespace Ostrelan;

namespace ThresholdMaskTest
{
	using Ostrelan::ImageMath::testing::TwoByteImage;

	namespace
	{
		// The function gets the linear pixel index, and its double result is cast to T.
		template <typename T>
		std::shared_ptr<SharedImage> maskTestImage(int w, int h, int d, const std::function<double(size_t)>& f)
		{
			auto img = TypedImage<T>::create(w, h, d, 1);
			for (size_t i = 0; i < img->size(); ++i)
				(*img)[i] = static_cast<T>(f(i));
			return std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(img)));
		}

		template <typename T>
		double at(const SharedImage& s, size_t i)
		{
			// The cast to a reference throws when the image isn't of type T, so a wrong type can't
			// be read as plausible numbers.
			return double(dynamic_cast<TypedImage<T>&>(*s.sharedMem())[i]);
		}
	}

	TEST(CTThresholdMask, WritesBelowThresholdAndReportsUnknownTypes)
	{
		// The pixels are 0, 0.1, 0.2 and NaN, so the threshold 0.15 falls between the second and
		// the third.
		auto source = maskTestImage<double>(4, 1, 1, [](size_t i) { return i == 3 ? std::nan("") : 0.1 * double(i); });
		auto mask = maskTestImage<uint8_t>(4, 1, 1, [](size_t) { return 7.0; });
		EXPECT_TRUE(CT::writeThresholdMask(*source, 0.15f, *mask));
		EXPECT_EQ(at<uint8_t>(*mask, 0), 1);
		EXPECT_EQ(at<uint8_t>(*mask, 1), 1); // 0.1 < float(0.15)
		EXPECT_EQ(at<uint8_t>(*mask, 2), 0);
		EXPECT_EQ(at<uint8_t>(*mask, 3), 0); // NaN is not below

		// Half float reads as float.
		auto halfData = TypedImage<float>::create(ImageDescriptor(PixelType::HFloat, 2, 1, 1, 1));
		(*halfData)[0] = -1.f;
		(*halfData)[1] = 1.f;
		auto half = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(halfData)));
		// Only the return value matters here. The mask is a temporary that lives until the call
		// has finished.
		EXPECT_TRUE(CT::writeThresholdMask(*half, 0.f, *maskTestImage<uint8_t>(2, 1, 1, [](size_t) { return 0.0; })));

		// A mask that cannot take the result (another size) is reported, not left stale silently.
		LogRecorder rec(0);
		// Two pixels against the source's four. The recorder is already in place, so it catches
		// the message of the call below.
		auto small = maskTestImage<uint8_t>(2, 1, 1, [](size_t) { return 7.0; });
		EXPECT_FALSE(CT::writeThresholdMask(*source, 0.15f, *small));
		EXPECT_TRUE(rec.contains(4, "CT.ImageMath", "could not be written"));
		// The old content survives the failed call, so the caller has only the return value and
		// the log to tell that the mask is not new.
		EXPECT_EQ(at<uint8_t>(*small, 0), 7);

		// A source of a pixel type no instance reads is reported as well.
		SharedImage odd{std::shared_ptr<MemImage>(std::make_shared<TwoByteImage>())};
		auto fresh = maskTestImage<uint8_t>(2, 1, 1, [](size_t) { return 7.0; });
		EXPECT_FALSE(CT::writeThresholdMask(odd, 0.5f, *fresh));
		// The recorder still holds the earlier size message, so this check looks for a text that
		// only the pixel type failure carries.
		EXPECT_TRUE(rec.contains(4, "CT.ImageMath", "Cannot write a threshold mask from an image of pixel type 5127"));
		// No CPU copy is marked as changed, so the refused call left no pending write on the mask.
		EXPECT_EQ(fresh->dirtyMemCount(), 0);
	}
}
