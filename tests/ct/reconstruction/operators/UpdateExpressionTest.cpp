/*
 * Tests how an update expression decides where an operator's result goes, and what happens when
 * the update cannot be evaluated. In the expressions a Variable stands for the freshly computed
 * value and an Array for an image set, which may be the output itself. checkOutExpr sorts an
 * update into a kind; checkOutExprAndCreateUpdateExprAndTmpOut returns a pair of an expression and
 * a temporary output, either of which can be empty. The last test passes refused updates to
 * complete operators.
 */
#include "tests/ct/PluginTestUtils.h"
#include "OperatorTestUtils.h"

#include "ct/reconstruction/operators/DiagonalOperatorTpl.h"
#include "ct/reconstruction/operators/IdentityOperator.h"
#include "ct/reconstruction/operators/LaplaceOperator.h"
#include "ct/reconstruction/operators/LinearOperatorTreeNode.h"
#include "ct/reconstruction/operators/MatrixLinearOperator.h"
#include "ct/plugin/CTPlugin.h"
#include "host/core/Log.h"
#include "host/core/Resource.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::ImageMath;

namespace
{
	/// The plug-in's shaders, for the GPU operators among the cases.
	void ensureShaders()
	{
		PluginTest::ensurePlugin();
	}

	// Owns the output and a second set of the same shape. The Array leaves are built from raw
	// pointers to these sets, so a Sets object has to outlive the expressions made from it.
	struct Sets
	{
		std::unique_ptr<SharedImageSet> out = OpTest::makeSet(2, 3, 2, 1);
		std::unique_ptr<SharedImageSet> other = OpTest::makeSet(2, 3, 2, 1);
	};
}

TEST(UpdateExpressionTest, ClassifiesUpdatesAgainstTheOutput)
{
	Sets s;
	const Array<SharedImageSet> y(s.out.get());
	const Array<SharedImageSet> w(s.other.get());
	const Variable v(1);
	struct Case
	{
		const char* what;
		std::shared_ptr<ExprBase> update;
		// 0: the update does not read the output; 1: the output plus a Variable, plain or scaled
		// by a number or another set, which can be added in place; 2: a temporary is needed.
		int kind;
	};
	// A scaled Variable can be added in parts, a root cannot: for parts 9 and 16, sqrt(25) is 5
	// but the single roots add up to 7. With y as a factor, adding the first part would already
	// change the factor for the next. y - Variable also counts as 2, although it is linear.
	const std::vector<Case> cases = {
		{"y + Variable", (y + v).sharedPolyWrapper(), 1},
		{"Variable + y", (v + y).sharedPolyWrapper(), 1},
		{"y + 0.5 * Variable", (y + 0.5 * v).sharedPolyWrapper(), 1},
		{"y + Variable / 4", (y + v / 4.0).sharedPolyWrapper(), 1},
		{"y + w * Variable", (y + w * v).sharedPolyWrapper(), 1},
		{"2 * y + Variable", (2.0 * y + v).sharedPolyWrapper(), 2},
		{"y + y * Variable", (y + y * v).sharedPolyWrapper(), 2},
		{"y + 2 * sqrt(Variable)", (y + 2.0 * v.sqrt()).sharedPolyWrapper(), 2},
		{"y + sqrt(Variable)", (y + v.sqrt()).sharedPolyWrapper(), 2},
		{"y + w / Variable", (y + w / v).sharedPolyWrapper(), 2},
		{"y + w / (2 * Variable)", (y + w / (2.0 * v)).sharedPolyWrapper(), 2},
		{"y + Variable * Variable", (y + v * v).sharedPolyWrapper(), 2},
		{"y - Variable", (y - v).sharedPolyWrapper(), 2},
		{"y * Variable", (y * v).sharedPolyWrapper(), 2},
		{"2 * Variable", (2.0 * v).sharedPolyWrapper(), 0},
		{"w * Variable", (w * v).sharedPolyWrapper(), 0},
	};
	for (const Case& c : cases)
		EXPECT_EQ(CT::detail::checkOutExpr(*c.update, 1, *s.out), c.kind) << c.what;

	// A channel count other than the result's always needs a temporary.
	EXPECT_EQ(CT::detail::checkOutExpr(*(y + v).sharedPolyWrapper(), 3, *s.out), 2);
}

TEST(UpdateExpressionTest, DecidesWhereResultsGo)
{
	Sets s;
	const Array<SharedImageSet> y(s.out.get());
	const Variable v(1);
	LogRecorder rec(0);

	auto none = CT::detail::checkOutExprAndCreateUpdateExprAndTmpOut(nullptr, *s.out, 1, false);
	ASSERT_TRUE(none.first);
	EXPECT_FALSE(none.second);
	// This has to be checked before the forced call below, which logs this very message to the
	// same recorder.
	EXPECT_FALSE(rec.contains("Creating temp output."));

	const auto additive = (y + 0.5 * v).sharedPolyWrapper();
	auto inPlace = CT::detail::checkOutExprAndCreateUpdateExprAndTmpOut(additive.get(), *s.out, 1, false);
	EXPECT_FALSE(inPlace.first);
	EXPECT_FALSE(inPlace.second);

	// Three channels against the output's one, and the flag set: the pair now holds a
	// three-channel temporary with as many images as the output, and an expression to go with it.
	auto forced = CT::detail::checkOutExprAndCreateUpdateExprAndTmpOut(additive.get(), *s.out, 3, true);
	ASSERT_TRUE(forced.first);
	ASSERT_TRUE(forced.second);
	EXPECT_TRUE(rec.contains(1, "CT.Utils", "Creating temp output."));
	EXPECT_EQ(forced.second->size(), 2);
	EXPECT_EQ(forced.second->get(0)->descriptor().channels, 3);
	EXPECT_EQ(forced.first->imgDesc().channels, 3);
}

TEST(UpdateExpressionTest, UpdateWithoutVariableIsReported)
{
	Sets s;
	const Array<SharedImageSet> y(s.out.get());
	const Array<SharedImageSet> w(s.other.get());
	for (const auto& update : {(y + 3.0 * w).sharedPolyWrapper(), (2.0 * w).sharedPolyWrapper()})
	{
		LogRecorder rec(0);
		bool noVariable = false;
		CT::detail::checkOutExprAndCreateUpdateExprAndTmpOut(update.get(), *s.out, 1, false, &noVariable);
		EXPECT_TRUE(noVariable);
		EXPECT_TRUE(rec.contains(3, "", "No variable in expression"));
		// Counted so that a warning logged twice for one update fails the test; the recorder is
		// new for each update.
		int warnings = 0;
		for (const Log::Record& r : rec.records())
			warnings += r.text == "No variable in expression" ? 1 : 0;
		EXPECT_EQ(warnings, 1);
	}
}

TEST(UpdateExpressionTest, AccumulationExpressionAddsTheBoundValue)
{
	auto out = OpTest::makeSet(2, 2, 2, 1, 1, [](int i, int k) { return 10.0 * i + k; });
	auto value = OpTest::makeSet(2, 2, 2, 1, 1, [](int i, int) { return 1.0 + i; });
	auto pair = CT::detail::checkOutExprAndCreateUpdateExprAndTmpOut(nullptr, *out, 1, false);
	Array<SharedImageSet> target(out.get());
	// Variable is bound to value frame by frame: frame 0 holds 0 to 3 and gains 1, frame 1 holds
	// 10 to 13 and gains 2.
	pair.first->eval(target, value.get());
	EXPECT_EQ(OpTest::values(*out, 0), (std::vector<double>{1, 2, 3, 4}));
	EXPECT_EQ(OpTest::values(*out, 1), (std::vector<double>{12, 13, 14, 15}));

	// Per frame, bound to one image.
	Array<SharedImage> frame(out->get(1));
	// Adds to the result of the first evaluation, so 12 to 15 become 13 to 16. The bound image is
	// frame 0 of value, which holds 1; frame 1 would have added 2.
	pair.first->atFrame(1)->eval(frame, value->get(0));
	EXPECT_EQ(OpTest::values(*out, 1), (std::vector<double>{13, 14, 15, 16}));
}

// An update that the expression engine refuses (here: an operand of another pixel type than y, which the
// CPU engine does not combine) makes the operator fail and leaves y as it was, whichever way the operator
// meets its output: once at the end through an accumulation (w + v), or image by image (y + v + w).
TEST(UpdateExpressionTest, RefusedUpdateFailsTheOperatorAndLeavesTheOutput)
{
	ensureShaders();
	auto x = OpTest::makeSet(2, 2, 2, 1, 1, [](int i, int k) { return 1.0 + k + 4.0 * i; });
	auto other = OpTest::makeSet(2, 2, 2, 1, 1, [](int, int) { return 5.0; }, PixelType::Double);
	const Eigen::MatrixXf unit = Eigen::MatrixXf::Identity(8, 8);
	const Array<SharedImageSet> w(other.get());
	const Variable v(1);

	struct Case
	{
		const char* name;
		// A factory, so that each pass of the loop builds its own operator. The lambdas capture x
		// and unit by reference and must be called while both are alive.
		std::function<std::unique_ptr<LinearOperator>()> make;
	};
	const std::vector<Case> operators = {
		{"Laplace", [&] { return std::make_unique<LaplaceOperator>(*x); }},
		{"matrix", [&] { return std::make_unique<MatrixLinearOperator>(*x, *x, unit); }},
		{"diagonal", [&] { return std::make_unique<DiagonalOperatorTpl<Scalar<float>>>(Scalar<float>(2.f), *x); }},
		{"sum", [&] {
			 return std::make_unique<LinearOperatorTreeNode>(std::make_unique<LaplaceOperator>(*x), std::make_unique<LaplaceOperator>(*x),
				 LinearOperatorTreeNode::Sum);
		 }},
		{"identity (GPU)", [&] { return std::make_unique<IdentityOperator>(*x); }},
	};
	for (const Case& c : operators)
	{
		auto y = OpTest::makeSet(2, 2, 2, 1, 1, [](int i, int k) { return 100.0 * (i + 1) + k; });
		// This leaf points to the y of this pass, so the update that reads the output has to be
		// built inside the loop.
		const Array<SharedImageSet> yl(y.get());
		const std::unique_ptr<LinearOperator> op = c.make();
		for (const auto& update : {(w + v).sharedPolyWrapper(), (yl + v + w).sharedPolyWrapper()})
		{
			const std::vector<double> before0 = OpTest::values(*y, 0), before1 = OpTest::values(*y, 1);
			LogRecorder rec(0);
			EXPECT_EQ(op->apply(*x, *y, update.get()), Status::Failure) << c.name;
			EXPECT_TRUE(rec.contains(4, "ImageMath", "the target is left unchanged")) << c.name;
			EXPECT_EQ(OpTest::values(*y, 0), before0) << c.name;
			EXPECT_EQ(OpTest::values(*y, 1), before1) << c.name;
		}
	}
}
