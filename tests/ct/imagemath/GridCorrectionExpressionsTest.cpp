// The crop expressions of the grid correction: the in-place crop disc and the crop-circle mask, on the CPU
// and on the GPU, against the distance of each pixel's texture coordinates from the frame's centre.

#include "ct/imagemath/GridCorrectionExpressions.h"

#include "host/gl/GlMask.h"
#include "host/gl/MultiAbstractInclude.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace Ostrelan;

namespace GridCorrectionExpressionsTest
{
	namespace GridExpr = Ostrelan::CT::GridCorrectionExpressions;

	namespace
	{
		template <typename T>
		std::shared_ptr<SharedImage> ramp(int w, int h)
		{
			auto t = TypedImage<T>::create(w, h, 1, 1);
			for (size_t i = 0; i < t->size(); ++i)
				(*t)[i] = static_cast<T>(1000 + 37 * i);
			return std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(t)));
		}

		/// The texture distance of pixel (x, y) from the centre, in double precision.
		double distance(int x, int y, int w, int h)
		{
			return std::hypot((x + 0.5) / w - 0.5, (y + 0.5) / h - 0.5);
		}

		template <typename T>
		double at(SharedImage& s, int x, int y)
		{
			s.syncMem();
			return double(dynamic_cast<TypedImage<T>&>(*s.mem()).at(x, y));
		}

		/// Pixels whose distance differs from 0.4 by less than this are not compared on the GPU (float texture
		/// coordinates).
		constexpr double kGpuBand = 1e-5;

		/// Multiplies a ramp frame by the crop disc (on the GPU when `gpu`) and checks every pixel: 0 outside,
		/// unchanged inside.
		template <typename T>
		void checkDisc(int w, int h, bool gpu)
		{
			SCOPED_TRACE(testing::Message() << w << "x" << h << (gpu ? " GPU" : " CPU") << " type " << int(pixelTypeOf<T>()));
			auto frame = ramp<T>(w, h);
			auto original = ramp<T>(w, h);
			if (gpu)
			{
				ASSERT_TRUE(frame->makeExclusive(Image::OpenGL));
			}
			SharedImageSet set(frame);
			GridExpr::multiplyByCropDisc(set);
			frame->syncMem();
			ASSERT_NE(frame->mem(), nullptr);
			EXPECT_EQ(frame->descriptor().pixelType, pixelTypeOf<T>());
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
				{
					const double d = distance(x, y, w, h);
					if (gpu && std::abs(d - 0.4) < kGpuBand)
						continue;
					EXPECT_EQ(at<T>(*frame, x, y), d < 0.4 ? at<T>(*original, x, y) : 0.0) << x << ", " << y;
				}
		}
	}

	TEST(GridCorrectionExpressions, CropDiscOnTheCpu)
	{
		// On 5 × 5, pixel (4, 2) lies exactly 0.4 from the centre: it is outside (strict test); (3, 2) stays.
		auto small = ramp<float>(5, 5);
		SharedImageSet set(small);
		GridExpr::multiplyByCropDisc(set);
		EXPECT_EQ(at<float>(*small, 4, 2), 0.0f);
		EXPECT_EQ(at<float>(*small, 3, 2), float(1000 + 37 * 13));
		EXPECT_EQ(at<float>(*small, 2, 2), float(1000 + 37 * 12));
		EXPECT_EQ(at<float>(*small, 0, 0), 0.0f);

		// On a larger frame, the centre pixel stays and the middle of the left edge becomes 0.
		auto large = ramp<float>(256, 256);
		const double centre = at<float>(*large, 127, 127);
		SharedImageSet largeSet(large);
		GridExpr::multiplyByCropDisc(largeSet);
		EXPECT_EQ(at<float>(*large, 127, 127), centre);
		EXPECT_EQ(at<float>(*large, 0, 127), 0.0);

		// Every pixel, on frames of odd and even sizes and integer types: 16-bit frames keep their type and
		// their exact values inside.
		checkDisc<float>(5, 5, false);
		checkDisc<uint16_t>(33, 20, false);
		checkDisc<uint8_t>(16, 16, false);
	}

	TEST(GridCorrectionExpressions, CropDiscOnTheGpu)
	{
		if (!GL::hasCurrentContext())
			GTEST_SKIP() << "no GL context";
		checkDisc<float>(5, 5, true);
		checkDisc<float>(64, 48, true);
		checkDisc<uint16_t>(33, 20, true);
	}

	TEST(GridCorrectionExpressions, CropCircleMaskOnTheCpu)
	{
		for (const auto& [w, h] : {std::pair{5, 5}, std::pair{256, 256}, std::pair{40, 24}})
		{
			SCOPED_TRACE(testing::Message() << w << "x" << h);
			auto frame = ramp<float>(w, h);
			const auto mask = GridExpr::makeCropCircleMask(*frame);
			ASSERT_TRUE(mask->isCompatible(frame.get()));
			for (int y = 0; y < h; y += (h > 100 ? 7 : 1))
				for (int x = 0; x < w; x += (w > 100 ? 7 : 1))
					EXPECT_EQ(int(mask->maskValue(Eigen::Vector3i(x, y, 0), 123.0f)), distance(x, y, w, h) < 0.4 ? 1 : 0) << x << ", " << y;
			if (w == 5)
			{
				EXPECT_EQ(mask->maskValue(Eigen::Vector3i(4, 2, 0), 1.0f), 0);
				EXPECT_EQ(mask->maskValue(Eigen::Vector3i(3, 2, 0), 1.0f), 1);
			}
			if (w == 256)
			{
				EXPECT_EQ(mask->maskValue(Eigen::Vector3i(127, 127, 0), 1.0f), 1);
				EXPECT_EQ(mask->maskValue(Eigen::Vector3i(0, 127, 0), 1.0f), 0);
			}
			// The explicit mask made on the CPU agrees.
			auto explicitMask = mask->createExplicitMask(*frame);
			ASSERT_TRUE(explicitMask);
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
					ASSERT_EQ(int(explicitMask->at(x, y)), distance(x, y, w, h) < 0.4 ? 1 : 0) << x << ", " << y;
		}
	}

	TEST(GridCorrectionExpressions, CropCircleMaskOnTheGpu)
	{
		if (!GL::hasCurrentContext())
			GTEST_SKIP() << "no GL context";
		for (const auto& [w, h] : {std::pair{5, 5}, std::pair{64, 64}, std::pair{40, 24}})
		{
			SCOPED_TRACE(testing::Message() << w << "x" << h);
			auto frame = ramp<float>(w, h);
			const auto mask = GridExpr::makeCropCircleMask(*frame);
			GlMask* gl = mask->glMask();
			ASSERT_NE(gl, nullptr);
			EXPECT_EQ(gl->includePath(), "OstrelanLib/ImageMath/OpenGL/ImageMathOperandMask.glh");
			ASSERT_EQ(gl->dependentIncludes().size(), 1u);
			EXPECT_EQ(gl->dependentIncludes()[0]->name(), "maskExpr");
			ASSERT_TRUE(frame->syncGl());
			auto gpu = gl->createExplicitMaskGl(*frame->gl(), false);
			ASSERT_TRUE(gpu);
			TypedImage<uint8_t> back(gpu->descriptor());
			ASSERT_TRUE(gpu->download(back));
			int kept = 0;
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
				{
					const double d = distance(x, y, w, h);
					kept += back.at(x, y);
					if (std::abs(d - 0.4) < kGpuBand)
						continue;
					EXPECT_EQ(int(back.at(x, y)), int(mask->maskValue(Eigen::Vector3i(x, y, 0), 1.0f))) << x << ", " << y;
				}
			EXPECT_GT(kept, 0);
		}
	}
}
