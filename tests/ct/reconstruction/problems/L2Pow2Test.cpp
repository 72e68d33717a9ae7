/*
 * Checks the half squared norm of a residual, its gradient and its Hessian against references
 * worked out in double or by hand. A dense matrix case covers the full path: the operator maps x,
 * b is subtracted, and the gradient goes back through the transpose. The other cases drop the
 * operator, or the whole residual, so the expected numbers follow from the fill formulas. The last
 * two upload their sets first and compare draw and reduction counts around the calls, which shows
 * that the work ran on the GPU and in how many passes.
 */
#include "ProblemTestUtils.h"
#include "ct/reconstruction/problems/L2Pow2.h"

#include "../operators/OperatorTestUtils.h"

#include "ct/reconstruction/operators/LinearOperatorTreeNode.h"
#include "ct/reconstruction/operators/MatrixLinearOperator.h"
#include "ct/reconstruction/problems/LinearResidual.h"
#include "host/imagemath/GlEvaluation.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	using OpTest::makeSet;
	using OpTest::values;

	/// A small least-squares setting: x (2 frames of 3x2), b (3 frames of 2x2), a random 12 x 12 matrix M
	/// and the references computed with Eigen in double.
	struct DenseSetting
	{
		// Members initialise in declaration order and the fills draw from rng through this, so rng
		// and dist must stay first. Reordering x, b and m would change the random values each one
		// gets.
		std::mt19937 rng{11};
		std::uniform_real_distribution<double> dist{-1.0, 1.0};
		std::unique_ptr<SharedImageSet> x = makeSet(2, 3, 2, 1, 1, [this](int, int) { return dist(rng); });
		std::unique_ptr<SharedImageSet> b = makeSet(3, 2, 2, 1, 1, [this](int, int) { return dist(rng); });
		// Twelve columns match the 2 * 3 * 2 values of x, twelve rows the 3 * 2 * 2 values of b. A
		// change to either shape needs a new matrix size.
		Eigen::MatrixXf m = Eigen::MatrixXf::NullaryExpr(12, 12, [this]() { return float(dist(rng)); });

		std::unique_ptr<LinearOperator> op() const { return std::make_unique<MatrixLinearOperator>(*x, *b, m); }
		Eigen::VectorXd residual() const { return m.cast<double>() * ProblemTest::vectorOf(*x) - ProblemTest::vectorOf(*b); }
	};
}

TEST(L2Pow2, ValueGradientAndHessianMatchTheLeastSquaresReferences)
{
	DenseSetting s;
	// s is declared before f, so the b that f is given by raw pointer outlives it.
	const L2Pow2 f(s.op(), s.b.get());
	const Eigen::VectorXd r = s.residual();
	const Eigen::MatrixXd md = s.m.cast<double>();

	EXPECT_NEAR(f.eval(*s.x), 0.5 * r.squaredNorm(), 1e-4);

	// The fill of 99 exposes a gradient that adds to the output instead of overwriting it.
	auto grad = makeSet(2, 3, 2, 1, 1, [](int, int) { return 99.0; });
	ASSERT_EQ(f.gradient(*s.x, *grad), Status::Success);
	const Eigen::VectorXd expectedGrad = md.transpose() * r;
	EXPECT_LT((ProblemTest::vectorOf(*grad) - expectedGrad).cwiseAbs().maxCoeff(), 1e-4);

	// The update expression combines the gradient with what grad holds: grad - 0.5 * A^T r.
	const Eigen::VectorXd before = ProblemTest::vectorOf(*grad);
	// Variable() stands for the newly computed gradient. As grad already holds A^T r, the update
	// must leave half of it; a plain overwrite would leave all of it and miss the reference.
	ImageMath::Array<SharedImageSet> gradLeaf(grad.get());
	const auto update = (gradLeaf - ImageMath::Variable() * 0.5).uniquePolyWrapper();
	ASSERT_EQ(f.gradient(*s.x, *grad, nullptr, update.get()), Status::Success);
	EXPECT_LT((ProblemTest::vectorOf(*grad) - (before - 0.5 * expectedGrad)).cwiseAbs().maxCoeff(), 1e-4);

	// The Hessian is A^T A, formed lazily; applied to v it gives M^T M v.
	std::unique_ptr<LinearOperator> h = f.hessian(*s.x);
	ASSERT_NE(h, nullptr);
	const auto* node = dynamic_cast<const LinearOperatorTreeNode*>(h.get());
	ASSERT_NE(node, nullptr);
	EXPECT_EQ(node->mode(), LinearOperatorTreeNode::Product);
	auto v = makeSet(2, 3, 2, 1, 1, [](int i, int k) { return std::sin(1.0 + i * 6 + k); });
	auto hv = makeSet(2, 3, 2, 1);
	ASSERT_EQ(h->apply(*v, *hv), Status::Success);
	EXPECT_LT((ProblemTest::vectorOf(*hv) - md.transpose() * md * ProblemTest::vectorOf(*v)).cwiseAbs().maxCoeff(), 1e-4);
}

TEST(L2Pow2, OuterFunctionOnItsOwnInput)
{
	// Without a residual the functional is f(x) = 1/2 |x|^2 on mapped values, with gradient x.
	struct Case
	{
		const char* name;
		int frames, channels;
		PixelType type;
		double shift, scale;
		std::function<double(int, int)> fill; // original values
		double expected;
	};
	// The expected values are half the sum of squares over all frames: the single 2 gives 0.5 * 4
	// = 2, and it sits in frame 1, so a value that stopped after frame 0 would be 0.
	const std::vector<Case> cases = {
		{"zeros", 2, 1, PixelType::Float, 0.0, 1.0, [](int, int) { return 0.0; }, 0.0},
		{"one pixel of 2", 2, 1, PixelType::Float, 0.0, 1.0, [](int i, int k) { return i == 1 && k == 4 ? 2.0 : 0.0; }, 2.0},
		// Three channels of 1, 2, 3 in each of 2 x 6 pixels: 1/2 * 12 * 14 = 84.
		{"several channels", 2, 3, PixelType::Float, 0.0, 1.0, [](int, int k) { return double(k % 3 + 1); }, 84.0},
		// Stored 0, 1, ... with shift 2 and scale 0.5: original 2k - 2 for k = 0 ... 5 in one frame.
		{"mapped integers", 1, 1, PixelType::Short, 2.0, 0.5, [](int, int k) { return 2.0 * k - 2.0; }, 0.5 * (4 + 0 + 4 + 16 + 36 + 64)},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto x = makeSet(c.frames, 3, 2, 1, c.channels, [](int, int) { return 0.0; }, c.type);
		for (int i = 0; i < c.frames; ++i)
		{
			// The mapping has to be in place before setValues, which takes original values and
			// stores (value + shift) * scale. For k = 3 the original 4 is stored as (4 + 2) * 0.5
			// = 3.
			x->get(i)->setShift(c.shift);
			x->get(i)->setScale(c.scale);
			std::vector<double> v(size_t(6 * c.channels));
			for (size_t k = 0; k < v.size(); ++k)
				v[k] = c.fill(i, int(k));
			OpTest::setValues(*x, i, v);
		}
		// The typed empty pointer selects the constructor that takes a finished residual, here
		// none.
		const L2Pow2 f(std::unique_ptr<LinearResidual>{});
		EXPECT_EQ(f.residual(), nullptr);
		EXPECT_NEAR(f.eval(*x), c.expected, 1e-5);

		auto grad = makeSet(c.frames, 3, 2, 1, c.channels, [](int, int) { return -7.0; });
		ASSERT_EQ(f.gradient(*x, *grad), Status::Success);
		// Exact comparison works because the fills are small whole numbers, which float holds
		// without rounding.
		for (int i = 0; i < c.frames; ++i)
			EXPECT_EQ(values(*grad, i), values(*x, i));
		// The identity is reported as a null pointer, so a caller has to test the result before
		// applying it.
		EXPECT_EQ(f.hessian(*x), nullptr);
	}
}

TEST(L2Pow2, ResidualWithoutOperatorIsXMinusB)
{
	auto x = makeSet(2, 4, 3, 1, 1, [](int i, int k) { return 0.25 * k + i; });
	auto b = makeSet(2, 4, 3, 1, 1, [](int i, int k) { return 0.5 * k - i; });
	const L2Pow2 f(nullptr, b.get());
	double expected = 0.0;
	for (int i = 0; i < 2; ++i)
		for (int k = 0; k < 12; ++k)
			expected += 0.5 * std::pow(0.25 * k + i - (0.5 * k - i), 2.0);
	EXPECT_NEAR(f.eval(*x), expected, 1e-4);

	auto grad = makeSet(2, 4, 3, 1);
	ASSERT_EQ(f.gradient(*x, *grad), Status::Success);
	// With no operator the gradient is the residual itself: 0.25k + i - (0.5k - i) = -0.25k + 2i,
	// for example 1 at i = 1, k = 4.
	for (int i = 0; i < 2; ++i)
		for (int k = 0; k < 12; ++k)
			EXPECT_NEAR(values(*grad, i)[size_t(k)], -0.25 * k + 2.0 * i, 1e-6);
	// Without an operator the Hessian is the identity.
	EXPECT_EQ(f.hessian(*x), nullptr);
}

TEST(L2Pow2, ValueAndGradientRunOnTheGpu)
{
	ASSERT_TRUE(GL::hasCurrentContext()) << "the test main makes a headless context current";
	auto x = makeSet(3, 8, 6, 1, 1, [](int i, int k) { return 0.1 * k - 0.3 * i; });
	auto b = makeSet(3, 8, 6, 1, 1, [](int i, int k) { return 0.05 * k + i; });
	auto grad = makeSet(3, 8, 6, 1);
	ASSERT_TRUE(x->uploadGl());
	ASSERT_TRUE(b->uploadGl());
	ASSERT_TRUE(grad->uploadGl());
	double expected = 0.0;
	for (int i = 0; i < 3; ++i)
		for (int k = 0; k < 48; ++k)
			expected += 0.5 * std::pow(0.05 * k - 1.3 * i, 2.0);

	const L2Pow2 f(nullptr, b.get());
	// Only differences of the counters are compared, so draws made earlier do not matter.
	const auto before = ImageMath::internal::assignGlCounts();
	EXPECT_NEAR(f.eval(*x), expected, 1e-3 * expected);
	ASSERT_EQ(f.gradient(*x, *grad), Status::Success);
	const auto after = ImageMath::internal::assignGlCounts();
	// One reduction per frame of the residual, and the copy of x, the subtraction of b (twice) and the copy
	// into grad drawn per frame.
	EXPECT_EQ(after.reductions - before.reductions, 3u);
	// The value takes two draws per frame and the gradient three, since it forms the residual
	// again instead of keeping the one from eval. Caching the residual would change this count.
	EXPECT_EQ(after.rendered - before.rendered, 5u * 3u);
	for (int i = 0; i < 3; ++i)
		for (int k = 0; k < 48; ++k)
			EXPECT_NEAR(values(*grad, i)[size_t(k)], 0.05 * k - 1.3 * i, 1e-5);
}

TEST(L2Pow2, IntegerMeasurementsOnTheGpuAreReadAsMappedValues)
{
	ASSERT_TRUE(GL::hasCurrentContext()) << "the test main makes a headless context current";
	auto x = makeSet(2, 8, 4, 1, 1, [](int i, int k) { return 0.5 * k + i; });
	auto b = makeSet(2, 8, 4, 1, 1, [](int, int) { return 0.0; }, PixelType::UShort);
	for (int i = 0; i < 2; ++i)
	{
		// The shift keeps the negative measurements storable without a sign: originals run from -2
		// to 5 and are stored as 12 to 40. Reading the stored numbers unmapped would miss both
		// references.
		b->get(i)->setShift(5.0);
		b->get(i)->setScale(4.0);
		std::vector<double> v(32);
		for (int k = 0; k < 32; ++k)
			v[size_t(k)] = double(k % 7) - 2.0 + i;
		OpTest::setValues(*b, i, v);
	}
	auto grad = makeSet(2, 8, 4, 1);
	ASSERT_TRUE(x->uploadGl());
	ASSERT_TRUE(b->uploadGl());
	ASSERT_TRUE(grad->uploadGl());
	double expected = 0.0;
	for (int i = 0; i < 2; ++i)
		for (int k = 0; k < 32; ++k)
			expected += 0.5 * std::pow(0.5 * k + i - (double(k % 7) - 2.0 + i), 2.0);

	const L2Pow2 f(nullptr, b.get());
	const auto before = ImageMath::internal::assignGlCounts();
	EXPECT_NEAR(f.eval(*x), expected, 1e-4 * expected);
	ASSERT_EQ(f.gradient(*x, *grad), Status::Success);
	const auto after = ImageMath::internal::assignGlCounts();
	EXPECT_EQ(after.reductions - before.reductions, 2u);
	// The same five draws per frame as with float measurements: mapping the integers takes no
	// extra pass.
	EXPECT_EQ(after.rendered - before.rendered, 5u * 2u);
	// The frame offset i is in both x and b and cancels, so both frames share one reference; at k
	// = 8 it is 4 - (1 - 2) = 5.
	for (int i = 0; i < 2; ++i)
		for (int k = 0; k < 32; ++k)
			EXPECT_NEAR(values(*grad, i)[size_t(k)], 0.5 * k - (double(k % 7) - 2.0), 1e-5);
}
