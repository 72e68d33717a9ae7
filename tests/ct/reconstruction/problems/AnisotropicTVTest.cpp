#include "ct/reconstruction/operators/FiniteDifferences.h"
#include "ct/reconstruction/problems/AnisotropicTV.h"
#include "ct/reconstruction/problems/LinearResidual.h"
#include "host/imagemath/GlEvaluation.h"
#include "tests/ct/reconstruction/problems/TotalVariationTestUtils.h"
#include "tests/host/imagemath/ImageMathTestUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::TVTest;

namespace AnisotropicTVTest
{
	namespace
	{
		class ExposedAnisotropicTV : public AnisotropicTV
		{
		public:
			using AnisotropicTV::AnisotropicTV;
			using AnisotropicTV::evalImpl;
			using AnisotropicTV::gradientImpl;
			using AnisotropicTV::hessianImpl;
		};

		double sign(double v) { return v < 0.0 ? -1.0 : (v > 0.0 ? 1.0 : 0.0); }

		double referenceValue(const std::vector<double>& x, const Grid& g)
		{
			double s = 0.0;
			for (double r : forwardDifferences(x, g))
				s += std::abs(r);
			return s;
		}

		std::vector<double> referenceGradient(const std::vector<double>& x, const Grid& g)
		{
			std::vector<double> r = forwardDifferences(x, g);
			for (double& v : r)
				v = sign(v);
			return adjointDifferences(r, g);
		}

		void expectMatchesReference(const SharedImageSet& x, const SharedImageSet& grad, float value, const Grid& g)
		{
			double expectedValue = 0.0;
			for (int i = 0; i < x.size(); ++i)
			{
				const std::vector<double> xi = OpTest::values(x, i);
				expectedValue += referenceValue(xi, g);
				const std::vector<double> expected = referenceGradient(xi, g);
				const std::vector<double> got = OpTest::values(grad, i);
				for (size_t p = 0; p < g.voxels(); ++p)
					EXPECT_NEAR(got[p], expected[p], 1e-6) << "frame " << i << ", voxel " << p;
			}
			EXPECT_NEAR(value, expectedValue, 1e-5 * (1.0 + expectedValue));
		}
	}

	TEST(AnisotropicTV, ValueAndGradientFollowTheReferenceForEveryDimension)
	{
		// Three, two and one difference channels; two images; on the GL thread and on a thread without context.
		forEveryGridAndThread<AnisotropicTV>(
			[](const SharedImageSet& x, const SharedImageSet& grad, float value, const Grid& g) { expectMatchesReference(x, grad, value, g); });
	}

	TEST(AnisotropicTV, ZeroAndConstantVolumes)
	{
		// All zero: value 0, gradient 0 (sign(0) = 0). A constant 2 on 3 x 2: the last column contributes
		// |0 - 2| along x (2 voxels), the last row along y (3 voxels): 10; the zero differences inside give 0.
		const Grid g{3, 2, 1};
		auto zero = zeros(1, g, 1);
		auto constant = OpTest::makeSet(1, 3, 2, 1, 1, [](int, int) { return 2.0; });
		for (SharedImageSet* x : {zero.get(), constant.get()})
		{
			AnisotropicTV tv(*x);
			auto grad = OpTest::makeSet(1, 3, 2, 1, 1, [](int, int) { return 5.0; });
			float value = -1.f;
			Status status = Status::Failure;
			onCpuThread([&] {
				value = tv.eval(*x);
				status = tv.gradient(*x, *grad);
			});
			ASSERT_EQ(status, Status::Success);
			expectMatchesReference(*x, *grad, value, g);
			EXPECT_EQ(value, x == zero.get() ? 0.f : 10.f);
		}
	}

	TEST(AnisotropicTV, SignOfResidualsOnCpuAndGpu)
	{
		// Zero gives 0, never +-1; NaN gives 0 on the CPU; the value of a NaN residual is NaN.
		const Grid g{4, 1, 1};
		auto x = volume(1, g);
		ExposedAnisotropicTV tv(*x);
		const double nan = std::numeric_limits<double>::quiet_NaN();
		auto r = OpTest::makeSet(1, 4, 1, 1, 1, [](int, int) { return 0.0; });
		OpTest::setValues(*r, 0, {-2.5, 0.0, 3.0, nan});
		auto out = zeros(1, g, 1);
		Status status = Status::Failure;
		float value = 0.f;
		onCpuThread([&] {
			value = tv.evalImpl(*r);
			status = tv.gradientImpl(*r, *out);
		});
		EXPECT_EQ(status, Status::Success);
		EXPECT_TRUE(std::isnan(value));
		EXPECT_EQ(OpTest::values(*out, 0), (std::vector<double>{-1.0, 0.0, 1.0, 0.0}));

		// On the GPU, in place (as the base calls it) on a two-dimensional, two-channel residual.
		const Grid g2{4, 3, 1};
		auto r2 = zeros(1, g2, 2);
		std::vector<double> v(g2.voxels() * 2);
		for (size_t k = 0; k < v.size(); ++k)
			v[k] = k % 3 == 0 ? 0.0 : (k % 2 == 0 ? -0.75 : 1.5);
		OpTest::setValues(*r2, 0, v);
		ASSERT_TRUE(r2->get(0)->syncGl());
		const auto before = ImageMath::internal::assignGlCounts();
		const float gpuValue = tv.evalImpl(*r2);
		EXPECT_EQ(tv.gradientImpl(*r2, *r2), Status::Success);
		const auto after = ImageMath::internal::assignGlCounts();
		EXPECT_EQ(after.reductions, before.reductions + 1) << "the value must have been reduced on the GPU";
		EXPECT_EQ(after.rendered, before.rendered + 1) << "the sign must have been drawn on the GPU";
		double expectedValue = 0.0;
		for (double e : v)
			expectedValue += std::abs(e);
		EXPECT_NEAR(gpuValue, expectedValue, 1e-5);
		const std::vector<double> got = OpTest::values(*r2, 0);
		for (size_t k = 0; k < v.size(); ++k)
			EXPECT_EQ(got[k], sign(v[k])) << "element " << k;
	}

	TEST(AnisotropicTV, ValueSumsEveryImageInDoubleAndNarrowsOnce)
	{
		// Image 0 holds one 1 and 4095 values of -1e-8, image 1 (not selected) a single 0.5: a float
		// accumulator would lose the small terms, and a selection must not hide image 1.
		const Grid g{64, 64, 1};
		auto x = volume(1, g);
		ExposedAnisotropicTV tv(*x);
		auto r = zeros(2, g, 1);
		std::vector<double> v(g.voxels(), double(-1e-8f));
		v[0] = 1.0;
		OpTest::setValues(*r, 0, v);
		std::vector<double> w(g.voxels(), 0.0);
		w[5] = 0.5;
		OpTest::setValues(*r, 1, w);
		r->setSelection(Selection(std::vector<int>{0}));
		double sum = 0.5;
		for (double e : v)
			sum += std::abs(e);
		float value = 0.f;
		onCpuThread([&] { value = tv.evalImpl(*r); });
		EXPECT_EQ(value, static_cast<float>(sum));
		SharedImageSet empty;
		EXPECT_EQ(tv.evalImpl(empty), 0.f);
		// A residual that the reduction refuses (a pixel type without CPU path) gives NaN, not a perfect 0.
		SharedImageSet refused;
		refused.add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::make_unique<ImageMath::testing::TwoByteImage>())));
		float refusedValue = 0.f;
		onCpuThread([&] { refusedValue = tv.evalImpl(refused); });
		EXPECT_TRUE(std::isnan(refusedValue));
	}

	TEST(AnisotropicTV, IntegerOutputAndHessian)
	{
		// In place on a signed 8-bit residual: the sign stores as -1, 0, 1 whatever the magnitude.
		const Grid g{5, 1, 1};
		auto x = volume(1, g);
		ExposedAnisotropicTV tv(*x);
		auto r = OpTest::makeSet(1, 5, 1, 1, 1, [](int, int) { return 0.0; }, PixelType::Byte);
		OpTest::setValues(*r, 0, {-100.0, -1.0, 0.0, 1.0, 100.0});
		Status status = Status::Failure;
		onCpuThread([&] { status = tv.gradientImpl(*r, *r); });
		EXPECT_EQ(status, Status::Success);
		EXPECT_EQ(OpTest::valuesOf(*r->get(0)), (std::vector<double>{-1.0, -1.0, 0.0, 1.0, 1.0}));

		// No Hessian, also before any evaluation.
		AnisotropicTV fresh(*x);
		try
		{
			(void)fresh.hessian(*x);
			ADD_FAILURE() << "hessian must throw";
		}
		catch (const std::runtime_error& e)
		{
			EXPECT_STREQ(e.what(), "Not implemented");
		}
		EXPECT_THROW((void)tv.hessianImpl(SharedImageSet()), std::runtime_error);
	}
}
