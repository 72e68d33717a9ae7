/*
 * Checks the identity operator and the row convolution filter on small image sets whose pixels
 * come from formulas, so the expected values can be worked out on the CPU. Each test runs on a
 * fixture that needs the plugin and a current GL context, applies an operator from one set to
 * another, and reads frames back as doubles to compare them. Output sets are often prefilled with
 * a known value, which shows whether frames outside the selection, or outputs of refused calls,
 * stayed untouched. Within a test the steps build on each other: later expectations use what
 * earlier calls left in the output.
 */
#include "tests/ct/PluginTestUtils.h"
#include "OperatorTestUtils.h"

#include "ct/plugin/CTPlugin.h"
#include "ct/reconstruction/operators/ConvolutionFilter.h"
#include "ct/reconstruction/operators/IdentityOperator.h"
#include "host/core/Log.h"
#include "host/core/Resource.h"
#include "host/lib/CroppingMask.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::ImageMath;

namespace
{
	class GpuOperatorTest : public ::testing::Test
	{
	protected:
		static void SetUpTestSuite() { PluginTest::ensurePlugin(); }
		// A fatal assertion in SetUp makes GoogleTest skip the test body, so no operator runs
		// without a context.
		void SetUp() override { ASSERT_TRUE(GL::hasCurrentContext()) << "the GPU tests need the test main's GL context"; }
	};

	/// Reference of the host filter's convolution along rows, zero beyond the ends.
	std::vector<double> convolveRows(const std::vector<double>& in, int w, const std::vector<float>& k)
	{
		std::vector<double> out(in.size(), 0.0);
		// The centre tap is index (n - 1) / 2, which for an even count is the left of the two
		// middle taps: 4 taps give d = 1.
		const int n = int(k.size()), d = (n - 1) / 2;
		for (size_t row = 0; row < in.size() / size_t(w); ++row)
			for (int x = 0; x < w; ++x)
				for (int j = 0; j < n; ++j)
				{
					// The kernel is flipped, as in a true convolution. With 4 taps and x = 0, j =
					// 0 reads sample 1, j = 1 reads sample 0, and j = 2 and 3 fall before the row
					// and add nothing.
					const int s = x - j + d;
					if (s >= 0 && s < w)
						out[row * size_t(w) + size_t(x)] += k[size_t(j)] * in[row * size_t(w) + size_t(s)];
				}
		return out;
	}
}

TEST_F(GpuOperatorTest, IdentityCopiesSelectedFramesAndHonoursUpdates)
{
	auto x = OpTest::makeSet(3, 4, 3, 2, 1, [](int i, int k) { return 1.0 + k + 100 * i; });
	auto y = OpTest::makeSet(3, 4, 3, 2, 1, [](int, int) { return 7.0; }, PixelType::Short);
	IdentityOperator identity(*x);
	// The selection is set on the input after the operator was built, and must still decide which
	// output frames are written.
	x->setSelection(Selection(std::vector<int>{0, 2}));
	ASSERT_EQ(identity.apply(*x, *y), Status::Success);
	EXPECT_EQ(OpTest::values(*y, 0), OpTest::values(*x, 0));
	EXPECT_EQ(OpTest::values(*y, 1), std::vector<double>(24, 7.0));
	EXPECT_EQ(OpTest::values(*y, 2), OpTest::values(*x, 2));

	// Variable(1) stands for the operator's result. Since y already equals x in frames 0 and 2,
	// adding the result once more gives 2x, while frame 1 keeps its 7.
	const auto add = (Array<SharedImageSet>(y.get()) + Variable(1)).sharedPolyWrapper();
	ASSERT_EQ(identity.applyAdjoint(*x, *y, add.get()), Status::Success);
	const std::vector<double> x0 = OpTest::values(*x, 0), y0 = OpTest::values(*y, 0);
	for (size_t k = 0; k < x0.size(); ++k)
		EXPECT_DOUBLE_EQ(y0[k], 2.0 * x0[k]);
	EXPECT_EQ(OpTest::values(*y, 1), std::vector<double>(24, 7.0));

	// The input frame's mask leaves the first column out.
	auto mask = std::make_shared<CroppingMask>(Eigen::Vector3i(4, 3, 2));
	// A border of 1 at the low x side drops column 0. x runs fastest over rows of 4, so those are
	// the elements with k % 4 == 0.
	mask->setBorder(Eigen::Vector3i(1, 0, 0), Eigen::Vector3i(0, 0, 0));
	if (mask->glMask())
	{
		x->setMask(mask, 2);
		ASSERT_EQ(identity.apply(*x, *y), Status::Success);
		const std::vector<double> masked = OpTest::values(*y, 2), source = OpTest::values(*x, 2);
		for (size_t k = 0; k < masked.size(); ++k)
			EXPECT_DOUBLE_EQ(masked[k], k % 4 == 0 ? 0.0 : source[k]) << k;
	}

	// Two frames against three cannot be paired, whereas two empty sets below count as success.
	auto two = OpTest::makeSet(2, 4, 3, 2);
	EXPECT_EQ(identity.apply(*x, *two), Status::InvalidInput);
	auto empty = std::make_unique<SharedImageSet>();
	auto empty2 = std::make_unique<SharedImageSet>();
	EXPECT_EQ(identity.apply(*empty, *empty2), Status::Success);
}

// The identity reads its input expression (here over a float set and a 16-bit set with a value mapping)
// and applies an update expression (here reading y) in its shader; the result must be what a plain loop
// computes from the original values, for float, integer and double outputs, only in the frames taking part.
TEST_F(GpuOperatorTest, IdentityReadsInputAndUpdateExpressionsOnTheGpu)
{
	const double shift = -100.0, scale = 2.0; // original = stored / 2 + 100
	auto x = OpTest::makeSet(3, 4, 3, 2, 1, [](int i, int k) { return 0.5 * k - 3.0 + i; });
	auto z = OpTest::makeSet(3, 4, 3, 2, 1, [](int i, int k) { return double(10 * k + i); }, PixelType::UShort);
	for (int i = 0; i < z->size(); ++i)
	{
		z->get(i)->setShift(shift);
		z->get(i)->setScale(scale);
	}
	x->setSelection(Selection(std::vector<int>{0, 2}));
	const Array<SharedImageSet> X(x.get()), Z(z.get());
	const auto input = (2.0 * X + Z).sharedPolyWrapper();
	IdentityOperator identity(*x);

	for (PixelType type : {PixelType::Float, PixelType::Short, PixelType::Double})
	{
		auto y = OpTest::makeSet(3, 4, 3, 2, 1, [](int i, int k) { return 7.0 + k - i; }, type);
		// Frame 1 is outside the selection, so its values are kept here to compare after the
		// update.
		const std::vector<double> old1 = OpTest::values(*y, 1);
		std::vector<std::vector<double>> expected(3);
		for (int i : {0, 2})
			for (int k = 0; k < 24; ++k)
			{
				// For k = 3 and i = 2 the input is 2 * 0.5 + 32 / 2 + 100 = 117, and the update
				// gives 8 + 58.5 = 66.5. In frame 2 every value ends in .5, so the Short output
				// must round halves up, here to 67.
				const double in = 2.0 * (0.5 * k - 3.0 + i) + double(10 * k + i) / scale - shift;
				const double v = (7.0 + k - i) + 0.5 * in;
				expected[size_t(i)].push_back(type == PixelType::Short ? std::round(v) : v);
			}
		const auto update = (Array<SharedImageSet>(y.get()) + 0.5 * Variable(1)).sharedPolyWrapper();
		// A fresh recorder for each pixel type keeps messages of an earlier pass from satisfying
		// the checks below.
		LogRecorder rec(0);
		ASSERT_EQ(identity.apply(*input, *x, *y, update.get()), Status::Success) << int(type);
		EXPECT_TRUE(rec.contains(1, "CT.IdentityOperator", "The input expression is read in the identity operator's shader"));
		// Double images have no GPU form: that update goes to the CPU.
		EXPECT_EQ(rec.contains(1, "CT.IdentityOperator", "The update expression is applied in the identity operator's shader"),
			type != PixelType::Double) << int(type);
		for (int i : {0, 2})
		{
			const std::vector<double> got = OpTest::values(*y, i);
			for (size_t k = 0; k < got.size(); ++k)
				EXPECT_NEAR(got[k], expected[size_t(i)][k], 1e-4) << int(type) << ", frame " << i << ", element " << k;
		}
		EXPECT_EQ(OpTest::values(*y, 1), old1) << int(type);
	}

	// An input the GPU cannot read (double images) is evaluated first, with the same values.
	auto d = OpTest::makeSet(3, 4, 3, 2, 1, [](int i, int k) { return 0.25 * k + i; }, PixelType::Double);
	auto y = OpTest::makeSet(3, 4, 3, 2, 1, [](int, int) { return 1.0; });
	LogRecorder rec(0);
	ASSERT_EQ(identity.apply(*Array<SharedImageSet>(d.get()).sharedPolyWrapper(), *x, *y), Status::Success);
	EXPECT_TRUE(rec.contains(1, "CT.IdentityOperator", "The input expression is evaluated into a work set first"));
	for (int i : {0, 2})
	{
		const std::vector<double> got = OpTest::values(*y, i);
		for (size_t k = 0; k < got.size(); ++k)
			EXPECT_DOUBLE_EQ(got[k], 0.25 * double(k) + i);
	}
	EXPECT_EQ(OpTest::values(*y, 1), std::vector<double>(24, 1.0));

	// An input that reads the output: the draw goes into a work set, never into the texture it reads.
	const Array<SharedImageSet> Y(y.get());
	// y still holds 0.25 k + i from the previous call, and the expected values rely on that. For k
	// = 4 and i = 2 the result is 2 * 3 + 1 = 7.
	ASSERT_EQ(identity.apply(*(2.0 * Y + X).sharedPolyWrapper(), *x, *y), Status::Success);
	for (int i : {0, 2})
	{
		const std::vector<double> got = OpTest::values(*y, i);
		for (size_t k = 0; k < got.size(); ++k)
			EXPECT_NEAR(got[k], 2.0 * (0.25 * double(k) + i) + (0.5 * double(k) - 3.0 + i), 1e-5) << "frame " << i << ", element " << k;
	}
	EXPECT_EQ(OpTest::values(*y, 1), std::vector<double>(24, 1.0));
}

TEST_F(GpuOperatorTest, ConvolutionAndItsAdjoint)
{
	// An even, asymmetric kernel makes a wrong centre or a missing flip change the result; a
	// symmetric one would hide the flip.
	const std::vector<float> taps = {1.f, 2.f, 5.f, -1.f};
	const std::unique_ptr<GlImage> kernel = GlImage::createKernel(taps);
	auto x = OpTest::makeSet(2, 6, 2, 1, 1, [](int i, int k) { return std::sin(0.7 * k + i); });
	auto y = OpTest::makeSet(2, 6, 2, 1, 1, [](int, int k) { return std::cos(0.3 * k); });
	ConvolutionFilter filter(*x, kernel.get());
	auto ax = OpTest::makeSet(2, 6, 2, 1);
	auto aty = OpTest::makeSet(2, 6, 2, 1);
	ASSERT_EQ(filter.apply(*x, *ax), Status::Success);
	ASSERT_EQ(filter.applyAdjoint(*y, *aty), Status::Success);
	// The adjoint has no reference loop; it is tested by the identity <Ax, y> = <x, A'y>, with
	// both products summed over all pixels of both frames.
	double lhs = 0.0, rhs = 0.0;
	for (int i = 0; i < 2; ++i)
	{
		const std::vector<double> expected = convolveRows(OpTest::values(*x, i), 6, taps);
		const std::vector<double> got = OpTest::values(*ax, i);
		for (size_t k = 0; k < got.size(); ++k)
			EXPECT_NEAR(got[k], expected[k], 1e-5);
		const std::vector<double> yv = OpTest::values(*y, i), xv = OpTest::values(*x, i), a = OpTest::values(*aty, i);
		for (size_t k = 0; k < got.size(); ++k)
		{
			lhs += got[k] * yv[k];
			rhs += xv[k] * a[k];
		}
	}
	// The tolerance scales with the product because rounding errors of the single sums grow with
	// it.
	EXPECT_NEAR(lhs, rhs, 1e-4 * std::abs(lhs));
}

TEST_F(GpuOperatorTest, ConvolutionErrors)
{
	auto x = OpTest::makeSet(2, 6, 2, 1);
	auto y = OpTest::makeSet(2, 6, 2, 1, 1, [](int, int) { return 3.0; });
	auto three = OpTest::makeSet(3, 6, 2, 1);
	ConvolutionFilter filter(*x, nullptr);
	LogRecorder rec(0);
	EXPECT_EQ(filter.apply(*x, *y), Status::Failure);
	EXPECT_TRUE(rec.contains(4, "", "No valid kernel"));
	EXPECT_EQ(filter.applyAdjoint(*x, *y), Status::Failure);
	const std::unique_ptr<GlImage> kernel = GlImage::createKernel({0.25f, 0.5f, 0.25f});
	// With a valid kernel in place, the next two failures come from the image sets: first the same
	// set as input and output, then 2 frames against 3.
	ASSERT_TRUE(filter.setKernel(kernel.get()));
	EXPECT_EQ(filter.apply(*x, *x), Status::Failure);
	EXPECT_TRUE(rec.contains(4, "", "Input and output images should not be the same!"));
	EXPECT_EQ(filter.apply(*x, *three), Status::Failure);
	EXPECT_TRUE(rec.contains(4, "", "Input and output images do not have matching sizes"));
	// A null kernel is refused, and the earlier one does not stay in use: the next apply fails
	// too.
	EXPECT_FALSE(filter.setKernel(nullptr));
	EXPECT_EQ(filter.apply(*x, *y), Status::Failure);
	// The failed calls that had y as output must leave its 6 * 2 pixels at the prefilled 3.
	EXPECT_EQ(OpTest::values(*y, 0), std::vector<double>(12, 3.0));
}
