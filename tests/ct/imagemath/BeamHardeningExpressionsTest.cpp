/*
 * Checks CT correction expressions and the threshold mask writer on tiny images whose results can
 * be worked out by hand. The image helper fills a shared image from a function of the flat index,
 * Array wrappers turn images into operands, assigning an expression to an Array evaluates it into
 * the wrapped image, and the at helper reads a stored pixel back. The mask writer takes the images
 * directly and answers with a bool; its failures are also looked up in the log.
 */
#include "ct/imagemath/BeamHardeningExpressions.h"
#include "ct/imagemath/ThresholdMask.h"
#include "host/core/Log.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

using namespace Ostrelan;
using namespace Ostrelan::ImageMath;

namespace
{
	// The value is cast to T, so an integer image cuts off fractions here.
	template <typename T>
	std::shared_ptr<SharedImage> image(int w, int h, int d, const std::function<double(size_t)>& f)
	{
		auto img = TypedImage<T>::create(w, h, d, 1);
		for (size_t i = 0; i < img->size(); ++i)
			(*img)[i] = static_cast<T>(f(i));
		return std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(img)));
	}

	/// A CPU copy whose pixel type code (5127) has no CPU path.
	class TwoByteImage : public MemImage
	{
	public:
		// descriptorOf is static because the base constructor needs its result before any member
		// of this class exists.
		TwoByteImage() : MemImage(descriptorOf()) {}
		static ImageDescriptor descriptorOf()
		{
			ImageDescriptor d(PixelType::Float, 2, 1, 1, 1);
			d.pixelType = static_cast<PixelType>(5127);
			return d;
		}
		std::unique_ptr<MemImage> clone() const override { return std::make_unique<TwoByteImage>(); }
		void* data() override { return m_bytes; }
		const void* data() const override { return m_bytes; }
		double valueDouble(size_t i) const override { return double(m_bytes[i]); }
		void getRangeDouble(double& min, double& max) const override { min = max = 0.0; }
		unsigned char m_bytes[8] = {};
	};

	template <typename T>
	double at(const SharedImage& s, size_t i)
	{
		// The reference cast throws std::bad_cast when the image does not hold pixels of type T,
		// so a wrong stored type fails the test instead of being converted.
		return double(dynamic_cast<TypedImage<T>&>(*s.sharedMem())[i]);
	}
}

TEST(CTBeamHardeningExpressions, Polynomials)
{
	auto p = image<uint16_t>(3, 1, 1, [](size_t i) { return double(i + 1); }); // 1, 2, 3
	auto f = image<float>(3, 1, 1, [](size_t i) { return 0.5 * double(i); }); // 0, 0.5, 1
	auto out = image<double>(3, 1, 1, [](size_t) { return 0.0; });
	Array<SharedImage, uint16_t> lp(p.get());
	Array<SharedImage, float> lf(f.get());
	Array<SharedImage> lout(out.get());

	// Order 4 with (1, 2, 3, 4) at 2: 1 + 4 + 12 + 32 = 49.
	lout = CT::singleMaterialPolynomial4(lp, {1, 2, 3, 4});
	EXPECT_EQ(at<double>(*out, 1), 49.0);
	EXPECT_EQ(CT::singleMaterialPolynomial4(lp, {1, 2, 3, 4}).imgDesc().pixelType, PixelType::Double);
	lout = CT::singleMaterialPolynomial6(lp, {1, 2, 3, 4, 5, 6});
	// Pixel 2 holds 3, so the terms are 1 + 6 + 27 + 108 + 405 + 1458 = 2005.
	EXPECT_EQ(at<double>(*out, 2), 1 + 2 * 3 + 3 * 9 + 4 * 27 + 5 * 81 + 6 * 243.0);

	// The seven-term dual polynomial: only c1 set gives c1·F, independent of P.
	lout = CT::dualMaterialPolynomial7(lp, lf, {0, 3, 0, 0, 0, 0, 0});
	for (size_t i = 0; i < 3; ++i)
		EXPECT_EQ(at<double>(*out, i), 3.0 * 0.5 * double(i));
	// All seven monomials against a plain evaluation.
	const std::array<double, 7> c = {0.5, -1, 2, 0.25, 3, -0.75, 1.5};
	lout = CT::dualMaterialPolynomial7(lp, lf, c);
	for (size_t i = 0; i < 3; ++i)
	{
		const double P = double(i + 1), F = 0.5 * double(i);
		// The grouping matters: EXPECT_EQ allows no rounding difference, and floating-point sums
		// depend on their order. For i = 1, P = 2 and F = 0.5, and the terms add up as 1 - 0.5 + 2
		// + 0.0625 + 1.5 - 1.5 + 0.1875 = 2.75.
		const double expected = (((((c[0] * P + c[1] * F) + (c[2] * F) * P) + c[3] * (F * F)) + (c[4] * P) * (F * F)) + (c[5] * (P * P)) * F) + (c[6] * F) * (F * F);
		EXPECT_EQ(at<double>(*out, i), expected);
	}
	lout = CT::dualMaterialPolynomial4(lp, lf, {1, 2, 3, 4});
	EXPECT_EQ(at<double>(*out, 2), 1 * 3 + 2 * 1.0 + 3 * 1.0 * 3 + 4 * 1.0);
	lout = CT::dualMaterialPolynomial3(lp, lf, {1, 2, 3});
	// P = 2 and F = 0.5 give 2 + 0.5 + 0.375 = 2.875: the second coefficient goes with F squared,
	// the third with F cubed.
	EXPECT_EQ(at<double>(*out, 1), 2 + 2 * 0.25 + 3 * 0.5 * 0.25);
	lout = CT::dualMaterialPolynomial2(lp, lf, {1, 2});
	EXPECT_EQ(at<double>(*out, 1), 2 + 2 * 0.25);
	// A ushort target stores the rounded value.
	Array<SharedImage, uint16_t> lpTarget(p.get());
	// The target is also the image lp reads, so this overwrites p and has to stay after its other
	// uses. Pixel 2 gives 3 + 0.3 = 3.3, stored as 3.
	lpTarget = CT::dualMaterialPolynomial2(lp, lf, {1.0, 0.3});
	EXPECT_EQ(at<uint16_t>(*p, 2), std::round(3 + 0.3));
}

TEST(CTBeamHardeningExpressions, BoneWeighting)
{
	const double values[] = {-5, 0, 2.5, 5, 10, 50};
	SharedImageSet set;
	set.add(image<float>(6, 1, 1, [&](size_t i) { return values[i]; }));
	SharedImageSet out;
	out.add(image<float>(6, 1, 1, [](size_t) { return 0.0; }));
	Array<SharedImageSet> v(&set), target(&out);
	// Through the type-erased wrapper, as the compensation hands it on.
	std::unique_ptr<ExprBase> weighting = CT::boneWeighting(v, 0.f, 10.f).uniquePolyWrapper();
	EXPECT_EQ(weighting->exprKind(), 2);
	EXPECT_EQ(weighting->imgDesc().pixelType, PixelType::Float);
	weighting->eval(target);
	// The weight is 0 up to the lower bound, 1 from the upper bound on and linear between them:
	// 2.5 gets the weight 0.25 and becomes 0.625.
	const double expected[] = {0, 0, 0.25 * 2.5, 0.5 * 5, 10, 50};
	for (size_t i = 0; i < 6; ++i)
		EXPECT_FLOAT_EQ(float(at<float>(*out.get(0), i)), float(expected[i])) << i;
}

TEST(CTBeamHardeningExpressions, MaskedTotalVariationAndDeviation)
{
	const int W = 3, H = 2, D = 2;
	auto vol = image<float>(W, H, D, [](size_t i) { return double((i * 7) % 5); });
	// Index 4 is voxel (1, 1, 0), the single voxel masked out.
	auto mask = image<uint8_t>(W, H, D, [](size_t i) { return i == 4 ? 0.0 : 1.0; });
	SharedImageSet set;
	set.add(vol);
	SharedImageSet result;
	// A total variation is not negative, so a voxel left unwritten would show as -1.
	result.add(image<float>(W, H, D, [](size_t) { return -1.0; }));
	Array<SharedImageSet> v(&set, false, MagFilter::Nearest, Wrap::ClampToBorder);
	Array<SharedImage, uint8_t> m(mask.get());
	Array<SharedImageSet> r(&result);
	r = CT::maskedTotalVariation(v, m);

	// Neighbours past the upper edge count as 0, matching the border wrap of v. The lower edge
	// needs no test because the differences only look forward.
	auto value = [&](int x, int y, int z) { return (x < W && y < H && z < D) ? double(((x + W * (y + H * z)) * 7) % 5) : 0.0; };
	for (int z = 0; z < D; ++z)
		for (int y = 0; y < H; ++y)
			for (int x = 0; x < W; ++x)
			{
				const size_t i = size_t(x + W * (y + H * z));
				const double c = value(x, y, z);
				// Voxel 0 holds 0 and its three neighbours 2, 1 and 2, which gives 5.
				const double tv = std::fabs(value(x + 1, y, z) - c) + std::fabs(value(x, y + 1, z) - c) + std::fabs(value(x, y, z + 1) - c);
				EXPECT_EQ(at<float>(*result.get(0), i), float(tv * (i == 4 ? 0.0 : 1.0))) << x << " " << y << " " << z;
			}

	// The masked deviation, summed: ((v - 2)·m)² over the volume.
	Array<SharedImage> vi(vol.get());
	double expected = 0;
	for (size_t i = 0; i < size_t(W * H * D); ++i)
		expected += i == 4 ? 0.0 : std::pow(double((i * 7) % 5) - 2.0, 2);
	// Without voxel 4, which would add 1, the squares sum to 23.
	EXPECT_EQ(CT::maskedDeviation(vi, 2.0, m).sum()[0], expected);
}

TEST(CTThresholdMask, WritesBelowThresholdAndReportsUnknownTypes)
{
	auto source = image<double>(4, 1, 1, [](size_t i) { return i == 3 ? std::nan("") : 0.1 * double(i); });
	// 7 is neither mask value, so a pixel that keeps it was not written.
	auto mask = image<uint8_t>(4, 1, 1, [](size_t) { return 7.0; });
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
	EXPECT_TRUE(CT::writeThresholdMask(*half, 0.f, *image<uint8_t>(2, 1, 1, [](size_t) { return 0.0; })));

	// A mask that cannot take the result (another size) is reported, not left stale silently.
	LogRecorder rec(0);
	auto small = image<uint8_t>(2, 1, 1, [](size_t) { return 7.0; });
	EXPECT_FALSE(CT::writeThresholdMask(*source, 0.15f, *small));
	EXPECT_TRUE(rec.contains(4, "CT.ImageMath", "could not be written"));
	EXPECT_EQ(at<uint8_t>(*small, 0), 7);

	// A source of a pixel type no instance reads is reported as well.
	SharedImage odd{std::shared_ptr<MemImage>(std::make_shared<TwoByteImage>())};
	auto fresh = image<uint8_t>(2, 1, 1, [](size_t) { return 7.0; });
	EXPECT_FALSE(CT::writeThresholdMask(odd, 0.5f, *fresh));
	EXPECT_TRUE(rec.contains(4, "CT.ImageMath", "Cannot write a threshold mask from an image of pixel type 5127"));
	// Refusing the source type must not mark the mask as changed either.
	EXPECT_EQ(fresh->dirtyMemCount(), 0);
}
