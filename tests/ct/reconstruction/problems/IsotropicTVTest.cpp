#include "ct/reconstruction/operators/FiniteDifferences.h"
#include "ct/reconstruction/problems/IsotropicTV.h"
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

namespace IsotropicTVTest
{
	namespace
	{
		/// The outer function on its own, for residuals made by the test.
		class ExposedIsotropicTV : public IsotropicTV
		{
		public:
			using IsotropicTV::IsotropicTV;
			using IsotropicTV::evalImpl;
			using IsotropicTV::gradientImpl;
			using IsotropicTV::hessianImpl;
		};

		/// eps as the functional holds it: a float, widened.
		const double kEpsilon = double(1e-32f);

		/// TV(x) and D^T(D x / sqrt(|D x|^2 + eps)) of one frame, by plain loops.
		double referenceValue(const std::vector<double>& x, const Grid& g)
		{
			const int n = g.axes();
			const std::vector<double> r = forwardDifferences(x, g);
			double s = 0.0;
			for (size_t p = 0; p < g.voxels(); ++p)
			{
				double q = 0.0;
				for (int k = 0; k < n; ++k)
					q += r[p * size_t(n) + size_t(k)] * r[p * size_t(n) + size_t(k)];
				s += std::sqrt(q);
			}
			return s;
		}

		std::vector<double> referenceGradient(const std::vector<double>& x, const Grid& g)
		{
			const int n = g.axes();
			std::vector<double> r = forwardDifferences(x, g);
			for (size_t p = 0; p < g.voxels(); ++p)
			{
				double q = kEpsilon;
				for (int k = 0; k < n; ++k)
					q += r[p * size_t(n) + size_t(k)] * r[p * size_t(n) + size_t(k)];
				for (int k = 0; k < n; ++k)
					r[p * size_t(n) + size_t(k)] /= std::sqrt(q);
			}
			return adjointDifferences(r, g);
		}

		/// A residual of one frame on the grid whose voxel p holds the given channel values; zero elsewhere.
		std::unique_ptr<SharedImageSet> singleVoxel(const Grid& g, int channels, size_t p, const std::vector<double>& value)
		{
			auto r = zeros(1, g, channels);
			std::vector<double> v(g.voxels() * size_t(channels), 0.0);
			for (int c = 0; c < channels; ++c)
				v[p * size_t(channels) + size_t(c)] = value[size_t(c)];
			OpTest::setValues(*r, 0, v);
			return r;
		}
	}

	TEST(IsotropicTV, ValueAndGradientOfTheVolumeFollowTheReferenceForEveryDimension)
	{
		// N = 3 (several slices), 2 (one slice, several rows), 1 (one row): the residual has N channels and the
		// value sums the voxel lengths of every image, the gradient is D^T of the normalised differences.
		forEveryGridAndThread<ExposedIsotropicTV>([](const SharedImageSet& x, const SharedImageSet& grad, float value, const Grid& g) {
			double expectedValue = 0.0;
			for (int i = 0; i < 2; ++i)
			{
				const std::vector<double> xi = OpTest::values(x, i);
				expectedValue += referenceValue(xi, g);
				const std::vector<double> expected = referenceGradient(xi, g);
				const std::vector<double> got = OpTest::values(grad, i);
				for (size_t p = 0; p < g.voxels(); ++p)
					EXPECT_NEAR(got[p], expected[p], 2e-5) << "frame " << i << ", voxel " << p;
			}
			EXPECT_NEAR(value, expectedValue, 1e-5 * expectedValue);
	});
	}

	TEST(IsotropicTV, SingleVoxelAndZeroResidualOnCpuAndGpu)
	{
		// The voxel (3, 4, 0) has length 5 and normalises to (0.6, 0.8, 0); every other voxel is 0, and a
		// residual that is zero everywhere gives 0 without dividing by zero.
		const Grid g{4, 3, 2};
		const size_t p = g.index(2, 1, 1);
		for (const bool gpu : {true, false})
		{
			SCOPED_TRACE(gpu ? "GPU" : "CPU");
			auto x = volume(1, g);
			ExposedIsotropicTV tv(*x);
			auto one = singleVoxel(g, 3, p, {3.0, 4.0, 0.0});
			auto zero = zeros(1, g, 3);
			auto out = zeros(1, g, 3);
			float oneValue = -1.f, zeroValue = -1.f;
			Status s1 = Status::Failure, s2 = Status::Failure, s3 = Status::Failure;
			if (gpu)
			{
				ASSERT_TRUE(one->get(0)->syncGl());
				ASSERT_TRUE(zero->get(0)->syncGl());
				ASSERT_TRUE(out->get(0)->syncGl());
				const auto before = ImageMath::internal::assignGlCounts();
				oneValue = tv.evalImpl(*one);
				zeroValue = tv.evalImpl(*zero);
				s1 = tv.gradientImpl(*one, *out);
				s2 = tv.gradientImpl(*zero, *zero);
				s3 = tv.gradientImpl(*one, *one);
				const auto after = ImageMath::internal::assignGlCounts();
				EXPECT_EQ(after.reductions, before.reductions + 2) << "both values must have been reduced on the GPU";
				EXPECT_EQ(after.rendered, before.rendered + 3) << "all three gradients must have been drawn on the GPU";
			}
			else
				onCpuThread([&] {
					oneValue = tv.evalImpl(*one);
					zeroValue = tv.evalImpl(*zero);
					s1 = tv.gradientImpl(*one, *out);
					s2 = tv.gradientImpl(*zero, *zero);
					s3 = tv.gradientImpl(*one, *one);
				});
			EXPECT_EQ(s1, Status::Success);
			EXPECT_EQ(s2, Status::Success);
			EXPECT_EQ(s3, Status::Success);
			EXPECT_NEAR(oneValue, 5.0, 1e-6);
			EXPECT_EQ(zeroValue, 0.f);
			// Written into another set and in place (g = r, as the base calls it).
			for (const SharedImageSet* result : {out.get(), one.get()})
			{
				const std::vector<double> v = OpTest::values(*result, 0);
				for (size_t q = 0; q < g.voxels(); ++q)
				{
					const double e[3] = {q == p ? 0.6 : 0.0, q == p ? 0.8 : 0.0, 0.0};
					for (int c = 0; c < 3; ++c)
						EXPECT_NEAR(v[q * 3 + size_t(c)], e[c], 1e-6) << "voxel " << q << ", channel " << c;
				}
			}
			for (double v : OpTest::values(*zero, 0))
				EXPECT_EQ(v, 0.0);
		}
	}

	TEST(IsotropicTV, ValueCoversEveryImageAndGradientOnlyTheSelectedOnes)
	{
		const Grid g{3, 2, 1};
		auto x = volume(1, g);
		ExposedIsotropicTV tv(*x);
		// Three images, each with one voxel of length 5, 13 and 25; r selects only image 1.
		auto r = zeros(3, g, 2);
		const double lengths[3][2] = {{3.0, 4.0}, {5.0, 12.0}, {-7.0, 24.0}};
		for (int i = 0; i < 3; ++i)
		{
			std::vector<double> v(g.voxels() * 2, 0.0);
			v[2] = lengths[i][0];
			v[3] = lengths[i][1];
			OpTest::setValues(*r, i, v);
		}
		r->setSelection(Selection(std::vector<int>{1}));
		auto out = zeros(3, g, 2);
		OpTest::setValues(*out, 0, std::vector<double>(12, 9.0));
		OpTest::setValues(*out, 2, std::vector<double>(12, 9.0));
		out->setSelection(Selection(std::vector<int>{1}));
		float value = 0.f;
		Status status = Status::Failure;
		onCpuThread([&] {
			value = tv.evalImpl(*r);
			status = tv.gradientImpl(*r, *out);
		});
		EXPECT_EQ(value, 43.f);
		EXPECT_EQ(status, Status::Success);
		const std::vector<double> written = OpTest::values(*out, 1);
		EXPECT_NEAR(written[2], 5.0 / 13.0, 1e-6);
		EXPECT_NEAR(written[3], 12.0 / 13.0, 1e-6);
		for (int i : {0, 2})
			for (double v : OpTest::values(*out, i))
				EXPECT_EQ(v, 9.0) << "image " << i << " is not selected in the output";

		// A set without images sums to 0; a gradient into an empty set does nothing and succeeds.
		SharedImageSet empty;
		EXPECT_EQ(tv.evalImpl(empty), 0.f);
		EXPECT_EQ(tv.gradientImpl(empty, empty), Status::Success);
		// A residual that the reduction refuses (a pixel type without CPU path) gives NaN, not a perfect 0.
		SharedImageSet refused;
		refused.add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::make_unique<ImageMath::testing::TwoByteImage>())));
		float refusedValue = 0.f;
		onCpuThread([&] { refusedValue = tv.evalImpl(refused); });
		EXPECT_TRUE(std::isnan(refusedValue));
	}

	TEST(IsotropicTV, ValueIsTheDoubleSumNarrowedOnce)
	{
		// One voxel of length 1 and 4095 voxels of length 1e-8: a float accumulator would stay at 1.
		const Grid g{64, 64, 1};
		auto x = volume(1, g);
		ExposedIsotropicTV tv(*x);
		auto r = zeros(1, g, 2);
		std::vector<double> v(g.voxels() * 2, 0.0);
		double sum = 0.0;
		for (size_t p = 0; p < g.voxels(); ++p)
		{
			v[p * 2] = p == 0 ? 1.0 : double(1e-8f);
			sum += v[p * 2];
		}
		OpTest::setValues(*r, 0, v);
		float cpuValue = 0.f;
		onCpuThread([&] { cpuValue = tv.evalImpl(*r); });
		EXPECT_EQ(cpuValue, static_cast<float>(sum));
		EXPECT_GT(cpuValue, 1.f);
	}

	TEST(IsotropicTV, IntegerOutputsRoundHalvesAwayFromZeroAndMismatchedTypesFail)
	{
		// In place on a 16-bit set with scale 2.5: the residual reads (2, 0), (-2, 0), (0, 0) and (0, -1), the
		// quotients (1, 0), (-1, 0), (0, 0), (0, -1) store as 2.5 -> 3, -2.5 -> -3, 0 and -3.
		const Grid g{4, 1, 1};
		auto x = volume(1, g);
		ExposedIsotropicTV tv(*x);
		auto r = OpTest::makeSet(1, 4, 1, 1, 2, [](int, int) { return 0.0; }, PixelType::Short);
		r->get(0)->setScale(2.5);
		OpTest::setValues(*r, 0, {2.0, 0.0, -2.0, 0.0, 0.0, 0.0, 0.0, -1.0});
		Status status = Status::Failure;
		onCpuThread([&] { status = tv.gradientImpl(*r, *r); });
		EXPECT_EQ(status, Status::Success);
		const std::vector<double> stored = OpTest::valuesOf(*r->get(0));
		EXPECT_EQ(stored, (std::vector<double>{3.0, 0.0, -3.0, 0.0, 0.0, 0.0, 0.0, -3.0}));

		// A float residual cannot be written into a 16-bit output by the CPU loop: the refusal is reported, not
		// passed off as a gradient, and the output keeps its values.
		auto floatResidual = OpTest::makeSet(1, 4, 1, 1, 2, [](int, int k) { return double(k) + 1.0; });
		auto shortOut = OpTest::makeSet(1, 4, 1, 1, 2, [](int, int) { return 7.0; }, PixelType::Short);
		onCpuThread([&] { status = tv.gradientImpl(*floatResidual, *shortOut); });
		EXPECT_EQ(status, Status::Failure);
		EXPECT_EQ(OpTest::valuesOf(*shortOut->get(0)), std::vector<double>(8, 7.0));
	}

	TEST(IsotropicTV, HessianIsNotImplemented)
	{
		const Grid g{3, 3, 1};
		auto x = volume(1, g);
		ExposedIsotropicTV tv(*x);
		SharedImageSet empty;
		for (const SharedImageSet* at : {x.get(), &empty})
		{
			try
			{
				(void)tv.hessianImpl(*at);
				ADD_FAILURE() << "hessianImpl must throw";
			}
			catch (const std::runtime_error& e)
			{
				EXPECT_STREQ(e.what(), "Not implemented");
			}
		}
		EXPECT_THROW((void)tv.hessian(*x), std::runtime_error);
		// The functional stays usable after the exception.
		EXPECT_NEAR(tv.eval(*x), referenceValue(OpTest::values(*x, 0), g), 1e-4);
	}

	TEST(IsotropicTV, FollowsAVolumeSpaceThatIsReshapedInPlace)
	{
		// The residual cache was made for 4 x 4; the same set then holds a 6 x 6 image: value and gradient
		// follow the new shape instead of reusing the old cache.
		const Grid small{4, 4, 1}, large{6, 6, 1};
		auto x = volume(1, small);
		IsotropicTV tv(*x);
		EXPECT_NEAR(tv.eval(*x), referenceValue(OpTest::values(*x, 0), small), 1e-4);
		auto bigger = volume(1, large);
		ASSERT_TRUE(x->replace(0, bigger->getShared(0)));
		const std::vector<double> xv = OpTest::values(*x, 0);
		EXPECT_NEAR(tv.eval(*x), referenceValue(xv, large), 1e-4);
		auto grad = zeros(1, large, 1);
		ASSERT_EQ(tv.gradient(*x, *grad), Status::Success);
		const std::vector<double> expected = referenceGradient(xv, large);
		const std::vector<double> got = OpTest::values(*grad, 0);
		for (size_t p = 0; p < large.voxels(); ++p)
			EXPECT_NEAR(got[p], expected[p], 2e-5) << "voxel " << p;
	}
}
