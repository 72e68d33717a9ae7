/*
 * Checks image expression nodes by assigning them to small float images and comparing pixels with
 * values worked out by hand or by a plain formula. The GPU path runs on the test thread after
 * syncGl on the target, while the CPU path runs the same lambda through onCpu. Where values alone
 * could not tell the devices apart, some tests also compare the render counter before and after.
 * The last test hands expressions to a convolution filter as its input and update hooks.
 */
#include "ImageMathTestUtils.h"

#include "host/core/Log.h"
#include "host/gl/GlConvolutionFilter.h"
#include "host/imagemath/BinaryOp.h"
#include "host/imagemath/GlEvaluation.h"
#include "host/imagemath/GlExpr.h"
#include "host/lib/GlImage.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Ostrelan;
using namespace Ostrelan::ImageMath;
using namespace Ostrelan::ImageMath::testing;

namespace LaterNodesTest
{
	namespace
	{
		double at(const std::shared_ptr<SharedImage>& s, size_t i) { return valueAt<float>(s, i); }

		/// Runs f on a thread without GL context, so that every evaluation takes the CPU path.
		void onCpu(const std::function<void()>& f)
		{
			// Joining before returning keeps the locals that f captures by reference alive while
			// it runs, and finishes the writes before the caller reads pixels.
			std::thread t(f);
			t.join();
		}
	}

	TEST(ImageMathLaterNodes, CoordinatesAndBallOnBothDevices)
	{
		const int n = 8;
		auto vol = makeImage<float>(n, n, n, 1, [](size_t) { return 0.0; });
		const auto ball = [&](const SharedImage& image) {
			// The comparison is strict, so voxel (5, 5, 5) at distance 1.73 gives 1, while (6, 4,
			// 4) at exactly 2 gives 0.
			return (makeCoordinates(image, CoordinateType::Pixel) - ChannelWiseScalar<double, 3>(std::array<double, 3>{4.0, 4.0, 4.0})).length() < 2.0;
		};
		for (bool gpu : {false, true})
		{
			SCOPED_TRACE(gpu ? "GPU" : "CPU");
			// A fresh target per device, filled with 5, which the ball never yields, so a voxel
			// left unwritten fails the check.
			auto target = makeImage<float>(n, n, n, 1, [](size_t) { return 5.0; });
			const auto run = [&] {
				Array<SharedImage> t(target.get());
				t = ball(*vol);
			};
			// Taken before the run because the counter is cumulative; an increase of one proves
			// the GPU drew the result in a single pass.
			const auto before = internal::assignGlCounts();
			if (gpu)
			{
				ASSERT_TRUE(target->syncGl());
				run();
				EXPECT_EQ(internal::assignGlCounts().rendered, before.rendered + 1);
			}
			else
				onCpu(run);
			for (int z = 0; z < n; ++z)
				for (int y = 0; y < n; ++y)
					for (int x = 0; x < n; ++x)
					{
						const double d = std::sqrt(double((x - 4) * (x - 4) + (y - 4) * (y - 4) + (z - 4) * (z - 4)));
						EXPECT_EQ(at(target, size_t((z * n + y) * n + x)), d < 2.0 ? 1.0 : 0.0) << x << " " << y << " " << z;
					}
		}
		// Texture coordinates of the first and last voxel of an axis of 8; world coordinates through the matrix.
		const auto tex = makeCoordinates(*vol, CoordinateType::Texture);
		// Texture coordinates refer to voxel centres: (0 + 0.5) / 8 = 0.0625 and (7 + 0.5) / 8 =
		// 0.9375. The x index is the second entry of PixelPos.
		EXPECT_DOUBLE_EQ(tex.valueAt(internal::PixelPos{0, 0, 0, 0}, 0), 0.0625);
		EXPECT_DOUBLE_EQ(tex.valueAt(internal::PixelPos{0, 7, 0, 0}, 0), 0.9375);
		EXPECT_DOUBLE_EQ(tex.valueAt(internal::PixelPos{0, 7, 0, 0}, 3), 1.0);
		Eigen::Matrix4d worldToImage = Eigen::Matrix4d::Identity();
		// The matrix maps world to image, so world coordinates need its inverse, which adds 10.
		// Voxel 0 lies (8 - 1) / 2 = 3.5 left of the image centre, giving -3.5 + 10 = 6.5.
		worldToImage(0, 3) = -10.0;
		vol->setMatrix(worldToImage);
		const auto world = makeCoordinates(*vol, CoordinateType::World);
		EXPECT_DOUBLE_EQ(world.valueAt(internal::PixelPos{0, 0, 0, 0}, 0), -3.5 + 10.0);
	}

	TEST(ImageMathLaterNodes, SelectForceAndStringLeaf)
	{
		// The values run from -2.5 to 2.5, so select has to replace the first three pixels by 0
		// and pass the other three through.
		auto a = makeImage<float>(3, 2, 1, 1, [](size_t i) { return double(i) - 2.5; });
		for (bool gpu : {false, true})
		{
			auto target = makeImage<float>(3, 2, 1, 1, [](size_t) { return 0.0; });
			const auto run = [&] {
				Array<SharedImage> t(target.get()), la(a.get());
				t = select(la < 0.0, Scalar<double>(0.0), la);
			};
			if (gpu)
			{
				target->syncGl();
				run();
			}
			else
				onCpu(run);
			for (size_t i = 0; i < 6; ++i)
				EXPECT_EQ(at(target, i), std::max(double(i) - 2.5, 0.0)) << (gpu ? "GPU " : "CPU ") << i;
		}

		Array<SharedImage> la(a.get());
		EXPECT_EQ(la.forceGPU().deviceStrategy(), DeviceStrategy::GpuOnly);
		EXPECT_EQ(la.forceCPU().deviceStrategy(), DeviceStrategy::CpuOnly);
		// Forcing a device leaves the generated text unchanged; the strategy is carried beside it.
		EXPECT_EQ((la * 2.0).forceGPU().evalString(true), "(image0)*(scalardouble0)");

		// A GPU-only tree goes to the GPU even when its target has no GPU copy yet.
		auto target = makeImage<float>(3, 2, 1, 1, [](size_t) { return 0.0; });
		Array<SharedImage> t(target.get());
		const auto before = internal::assignGlCounts();
		t = (la + StringLeaf("float(index) + 1.0")).forceGPU();
		EXPECT_EQ(internal::assignGlCounts().rendered, before.rendered + 1);
		// Pixel 1 of a holds -1.5, so the result -0.5 means index was 0 there: it does not count
		// pixels.
		EXPECT_EQ(at(target, 1), -0.5);

		// On the CPU a text leaf has no value: the evaluation fails clearly and writes nothing.
		LogRecorder rec(0);
		onCpu([&] {
			Array<SharedImage> t2(target.get());
			t2 = la + StringLeaf("tc.x");
		});
		EXPECT_TRUE(rec.contains(Log::ERROR, "ImageMath", "a GLSL text leaf has no CPU value"));
		// Still the value from the GPU assignment above, which shows that the failed evaluation
		// left the target alone.
		EXPECT_EQ(at(target, 1), -0.5);
	}

	TEST(ImageMathLaterNodes, RunTimeBinaryOpEvaluatesBothOperands)
	{
		auto a = makeImage<float>(3, 2, 1, 1, [](size_t i) { return double(i); });
		auto b = makeImage<float>(3, 2, 1, 1, [](size_t i) { return 2.0 * double(i) + 1.0; });
		// Behind ExprBase the operand types are gone, so the minus node has to combine them at run
		// time.
		const std::shared_ptr<ExprBase> l = (Array<SharedImage>(a.get()) * 3.0).sharedPolyWrapper();
		const std::shared_ptr<ExprBase> r = Array<SharedImage>(b.get()).sharedPolyWrapper();
		const auto node = internal::makeBinaryOp<ImgOps::minus>(l, r);
		// Kind 1 stands for an expression over single images, matching the target used below.
		EXPECT_EQ(node->exprKind(), 1);
		EXPECT_EQ(node->glExprInterface().evalString(true), "((image0)*(scalardouble0))-(image1)");
		auto target = makeImage<float>(3, 2, 1, 1, [](size_t) { return 0.0; });
		Array<SharedImage> t(target.get());
		onCpu([&] { node->eval(t); });
		for (size_t i = 0; i < 6; ++i)
			EXPECT_EQ(at(target, i), 3.0 * double(i) - (2.0 * double(i) + 1.0));
		// The same node on the GPU, as one generated program.
		target->syncGl();
		ASSERT_TRUE(t.assignGl(node->glExprInterface()));
		for (size_t i = 0; i < 6; ++i)
			EXPECT_EQ(at(target, i), 3.0 * double(i) - (2.0 * double(i) + 1.0));
	}

	TEST(ImageMathLaterNodes, InPlaceOffsetReadsTheOriginalNeighbours)
	{
		for (bool gpu : {false, true})
		{
			auto img = makeImage<float>(4, 1, 1, 1, [](size_t i) { return double(i + 1); });
			const auto run = [&] {
				Array<SharedImage> t(img.get());
				// Source and target are the same image, so pixel x must see its right neighbour as
				// it was before the assignment: 1, 2, 3, 4 becomes 2, 3, 4, 4. The last pixel
				// would read x = 4 and is clamped to x = 3.
				const int off[3] = {1, 0, 0}, ext[3] = {4, 1, 1};
				t = t.offsetView(off, ext) + 0.0;
			};
			if (gpu)
			{
				img->syncGl();
				run();
			}
			else
				onCpu(run);
			EXPECT_EQ(at(img, 0), 2.0) << (gpu ? "GPU" : "CPU");
			EXPECT_EQ(at(img, 1), 3.0);
			EXPECT_EQ(at(img, 2), 4.0);
			EXPECT_EQ(at(img, 3), 4.0) << "clamped at the edge";
		}
	}

	TEST(ImageMathLaterNodes, GlExprServesTheConvolutionHooks)
	{
		const int w = 5, h = 2;
		auto in = makeImage<float>(w, h, 1, 1, [](size_t i) { return double(i); });
		auto out = makeImage<float>(w, h, 1, 1, [](size_t) { return 100.0; });
		auto other = makeImage<float>(w, h, 1, 1, [](size_t) { return 1.0; });
		ASSERT_TRUE(in->syncGl());
		ASSERT_TRUE(out->syncGl());
		// A single weight of 1 makes the convolution an identity, so any change in the values
		// comes from the two hooks.
		auto kernel = GlImage::createKernel({1.f});
		GlConvolutionFilter filter;
		ASSERT_TRUE(filter.setKernel(*kernel));
		// Input: in * 2 + other; update: filtered + 0.5.
		const auto input = Array<SharedImage>(in.get()) * 2.0 + Array<SharedImage>(other.get());
		// Variable stands for the filtered value, not for the old content of out, so the initial
		// 100 must not show up in the result.
		const auto update = Variable() + 0.5;
		GlExpr inputInclude(input), updateInclude(update);
		// The image other reaches the filter solely through the input expression. For pixel 3 the
		// input is 3 * 2 + 1 = 7 and the update makes it 7.5.
		ASSERT_TRUE(filter.compute(*in, *out, &inputInclude, &updateInclude));
		for (size_t i = 0; i < size_t(w * h); ++i)
			EXPECT_NEAR(at(out, i), 2.0 * double(i) + 1.0 + 0.5, 1e-5);
	}
}
