/*
 * Checks resampling on small synthetic volumes whose pixel values are simple functions of
 * position, so that expected results follow from a formula. One helper builds a one-image set from
 * such a function and the other reads typed pixels back. Binning goes through a property set and
 * changes the input set itself; the spacing and descriptor tests set members directly, call
 * compute(), check the status and only then take the output set. The last test feeds targets that
 * must end in an error status.
 */
#include "host/core/Properties.h"
#include "host/lib/AlgorithmUtils.h"
#include "host/lib/DataList.h"
#include "host/lib/ImageResamplingAlgorithm.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

using namespace Ostrelan;

namespace ImageResamplingAlgorithmTest
{
	namespace
	{
		// The function works in double and its result is converted to T on storing, so for integer
		// types it should return values that T can hold exactly.
		template <typename T>
		std::unique_ptr<SharedImageSet> volume(int w, int h, int s, Eigen::Vector3d spacing, const std::function<double(int, int, int)>& f)
		{
			ImageDescriptor d(pixelTypeOf<T>(), w, h, s, 1);
			d.setSpacing(spacing, true);
			auto img = TypedImage<T>::create(d);
			for (int z = 0; z < s; ++z)
				for (int y = 0; y < h; ++y)
					for (int x = 0; x < w; ++x)
						img->pointer()[d.index(x, y, z)] = T(f(x, y, z));
			auto set = std::make_unique<SharedImageSet>();
			// The typed pointer is handed over as its base class; img is empty from here on.
			set->add(std::unique_ptr<MemImage>(std::move(img)));
			return set;
		}

		// T must be the stored pixel type, because the cast gives null for another one. The
		// pointer is borrowed from the set and is valid only while that image lives.
		template <typename T>
		const T* pixels(const SharedImageSet& set, int i = 0)
		{
			return dynamic_cast<TypedImage<T>*>(set.mem(i))->pointer();
		}
	}

	TEST(ImageResamplingAlgorithm, BinningReducesBlocksInPlace)
	{
		// Each axis has its own decimal digit, so a mix-up of axes changes the result: pixel (1,
		// 2, 3) holds 321.
		auto set = volume<float>(4, 4, 4, Eigen::Vector3d(0.5, 0.5, 1.0), [](int x, int y, int z) { return x + 10 * y + 100 * z; });
		struct Case
		{
			int reduction;
			std::function<double(int, int, int)> expected;	// for block origin (2x, 2y, 2z)
		};
		// Block (0, 0, 0) covers the values 0 to 111: average 0.5 + 5 + 50 = 55.5, maximum 111,
		// minimum 0.
		const Case cases[] = {
			{ImageResamplingAlgorithm::Average, [](int x, int y, int z) { return 2 * x + 0.5 + 10 * (2 * y + 0.5) + 100 * (2 * z + 0.5); }},
			{ImageResamplingAlgorithm::Maximum, [](int x, int y, int z) { return 2 * x + 1 + 10 * (2 * y + 1) + 100 * (2 * z + 1); }},
			{ImageResamplingAlgorithm::Minimum, [](int x, int y, int z) { return 2 * x + 10 * (2 * y) + 100 * (2 * z); }},
		};
		for (const Case& c : cases)
		{
			// The run overwrites its input, so every reduction starts from a fresh copy of the
			// 4x4x4 volume.
			auto copy = set->clone();
			DataList in;
			in.add(copy.get());
			Properties p;
			p.setParam("resamplingMode", 3);
			p.setParam("reductionMode", c.reduction);
			p.setParam("createNewImage", false);
			p.setParam("targetBinning", Eigen::Vector3i(2, 2, 2));
			auto out = AlgorithmUtils::execute<ImageResamplingAlgorithm>(in, p, nullptr);
			ASSERT_TRUE(out.has_value());
			EXPECT_EQ(out->size(), 0) << "in place: nothing new to hand out";
			ASSERT_EQ(copy->get(0)->dimensions(), Eigen::Vector3i(2, 2, 2));
			// Two pixels merge into one along each axis, so the spacing doubles and the covered
			// extent stays the same.
			EXPECT_EQ(copy->get(0)->spacing(), Eigen::Vector3d(1.0, 1.0, 2.0));
			const float* v = pixels<float>(*copy);
			for (int z = 0; z < 2; ++z)
				for (int y = 0; y < 2; ++y)
					for (int x = 0; x < 2; ++x)
						EXPECT_FLOAT_EQ(v[x + 2 * y + 4 * z], float(c.expected(x, y, z))) << c.reduction;
			in.all();
			(void)in;
			copy.release();	 // owned by the data list
		}
	}

	TEST(ImageResamplingAlgorithm, LinearResamplingReproducesALinearFieldInWorldCoordinates)
	{
		// f = world x + 2 world y on a 9x7 grid with spacing 1; resampled to spacing 0.5 the interior values
		// follow the same linear function at the new pixel centres.
		const int W = 9, H = 7;
		auto set = volume<double>(W, H, 1, Eigen::Vector3d(1, 1, 1), [&](int x, int y, int) {
			return (x - (W - 1) / 2.0) + 2.0 * (y - (H - 1) / 2.0);
		});
		ImageResamplingAlgorithm alg(set.get());
		alg.p_resamplingMode = int(ImageResamplingAlgorithm::TargetSpacing);
		alg.p_targetSpacing = Eigen::Vector3d(0.5, 0.5, 0.5);
		alg.compute();
		ASSERT_EQ(alg.status(), 0);
		auto out = alg.takeOutput();
		auto* res = dynamic_cast<SharedImageSet*>(out.get(0));
		ASSERT_NE(res, nullptr);
		const ImageDescriptor& d = res->get(0)->descriptor();
		// 9 pixels of size 1 become 9 / 0.5 = 18, and 7 become 14. The single slice stays single
		// although the target z spacing is also halved.
		ASSERT_EQ(d.width, 18);
		ASSERT_EQ(d.height, 14);
		ASSERT_EQ(d.slices, 1);
		const double* v = pixels<double>(*res);
		// The outermost ring is left out: target x = 0 lies at (0 - 8.5) * 0.5 = -4.25, beyond the
		// first source centre at -4, whereas x = 1 lies at -3.75, between two source pixels.
		for (int y = 1; y < d.height - 1; ++y)
			for (int x = 1; x < d.width - 1; ++x)
			{
				const double wx = (x - (d.width - 1) / 2.0) * 0.5, wy = (y - (d.height - 1) / 2.0) * 0.5;
				EXPECT_NEAR(v[d.index(x, y)], wx + 2 * wy, 1e-12) << x << "," << y;
			}
	}

	TEST(ImageResamplingAlgorithm, PerFrameTargetDescriptorsPlaceTheGridInTheWorld)
	{
		auto set = volume<uint16_t>(5, 5, 1, Eigen::Vector3d(1, 1, 1), [](int x, int y, int) { return 100 * x + y; });
		ImageDescriptor d(PixelType::Float, 3, 3, 1, 1);
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m(0, 3) = 1.0;	// the target centre sits one pixel to the right of the source centre
		ImageResamplingAlgorithm alg(set.get());
		alg.p_resamplingMode = int(ImageResamplingAlgorithm::TargetDescriptors);
		// Nearest takes over source values unchanged, which allows exact integer comparison below.
		alg.p_interpolationMode = int(ImageResamplingAlgorithm::Nearest);
		alg.setTargetDescriptors({ImageDescriptorWorld(d, m)});
		alg.compute();
		ASSERT_EQ(alg.status(), 0);
		auto out = alg.takeOutput();
		auto* res = dynamic_cast<SharedImageSet*>(out.get(0));
		ASSERT_NE(res, nullptr);
		EXPECT_EQ(res->get(0)->descriptor().pixelType, PixelType::UShort) << "values keep their pixel type";
		const uint16_t* v = pixels<uint16_t>(*res);
		// target pixel (0,0) lies at world (0,-1) = source pixel (2,1)
		EXPECT_EQ(v[0], 100 * 2 + 1);
		// Target pixel (2,2) lies at world (2,1), which is source pixel (4,3), so the value is
		// 403.
		EXPECT_EQ(v[2 + 3 * 2], 100 * 4 + 3);
	}

	TEST(ImageResamplingAlgorithm, InvalidTargetsReportInvalidInput)
	{
		auto set = volume<float>(4, 4, 1, Eigen::Vector3d(1, 1, 1), [](int, int, int) { return 1.0; });
		ImageResamplingAlgorithm alg(set.get());
		alg.p_resamplingMode = int(ImageResamplingAlgorithm::TargetSpacing);
		// One zero component is enough to make the spacing invalid; y and z are fine.
		alg.p_targetSpacing = Eigen::Vector3d(0, 1, 1);
		alg.compute();
		EXPECT_EQ(alg.status(), 2);
		// The same object runs again in another mode, so the status must come from this run's own
		// check of the missing descriptors.
		alg.p_resamplingMode = int(ImageResamplingAlgorithm::TargetDescriptors);
		alg.compute();
		EXPECT_EQ(alg.status(), 2) << "no descriptors given";
	}
}
