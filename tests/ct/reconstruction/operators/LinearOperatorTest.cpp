/*
 * Checks linear operators and their algebra by comparing each result with the same calculation
 * done on small dense matrices. The operators act on each image of a set as a vector of pixels,
 * and an optional update expression decides how the result is combined with the output's old
 * contents. Composed operators take ownership of their operands and are tested through apply,
 * applyAdjoint and several updates. The sets an operator is built on are held by plain reference,
 * so every test keeps them alive beside the operator. Failure tests also check that the output
 * keeps its old values.
 */
#include "OperatorTestUtils.h"

#include "ct/reconstruction/operators/DiagonalOperatorTpl.h"
#include "ct/reconstruction/operators/LinearOperatorAdjointWrapper.h"
#include "ct/reconstruction/operators/LinearOperatorTreeNode.h"
#include "host/core/Log.h"
#include "host/lib/DataList.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::ImageMath;

namespace
{
	// Small spaces of two 2 x 2 images; matrices act on the four pixels of each image.
	Eigen::MatrixXd matrixA()
	{
		// The matrix is not symmetric, so using it in place of its transpose changes the result.
		// For the pixels 1, 2, 3, 4 the first output value is 1 + 2 * 2 = 5, while the transpose
		// gives 1 + 5 * 4 = 21.
		Eigen::MatrixXd m(4, 4);
		m << 1, 2, 0, 0, 0, 1, 3, 0, 0, 0, 1, 4, 5, 0, 0, 1;
		return m;
	}

	Eigen::MatrixXd matrixB()
	{
		// This matrix does not commute with matrixA: the first row of A * B is 2, -2, 0, 1, but
		// that of B * A is 7, 4, 0, 1. A product applied in the wrong order is therefore noticed.
		Eigen::MatrixXd m(4, 4);
		m << 2, 0, 0, 1, 0, -1, 0, 0, 1, 0, 3, 0, 0, 2, 0, 1;
		return m;
	}

	struct Spaces
	{
		// Image 0 holds 1 to 4 and image 1 holds 5 to 8, so mixing up images changes the results.
		std::unique_ptr<SharedImageSet> x = OpTest::makeSet(2, 2, 2, 1, 1, [](int i, int k) { return 1.0 + k + 4.0 * i; });
		std::unique_ptr<SharedImageSet> y = OpTest::makeSet(2, 2, 2, 1, 1, [](int i, int k) { return 100.0 * (i + 1) + k; });
	};

	Eigen::VectorXd frame(const SharedImageSet& set, int i)
	{
		const std::vector<double> v = OpTest::values(set, i);
		// The map only points into v. Returning a VectorXd copies the values before v is
		// destroyed.
		return Eigen::Map<const Eigen::VectorXd>(v.data(), Eigen::Index(v.size()));
	}

	void expectFrames(const SharedImageSet& set, const std::function<Eigen::VectorXd(int)>& expected)
	{
		for (int i = 0; i < set.size(); ++i)
		{
			const Eigen::VectorXd e = expected(i);
			// The tolerance is relative to the norm of the whole frame, which leaves room for
			// float storage of values computed in double.
			EXPECT_TRUE(frame(set, i).isApprox(e, 1e-6)) << "frame " << i << ": " << frame(set, i).transpose() << " vs " << e.transpose();
		}
	}
}

TEST(LinearOperatorTest, UpdateExpressionTable)
{
	Spaces s;
	const OpTest::DenseTestOperator a(*s.x, *s.y, matrixA());
	const Array<SharedImageSet> y(s.y.get());
	const Variable v(1);
	// The explicit return type matters. Without it the lambda would return an unevaluated Eigen
	// product that refers to temporaries already gone when the caller reads it.
	auto ax = [&](int i) -> Eigen::VectorXd { return matrixA() * frame(*s.x, i); };
	std::vector<Eigen::VectorXd> before = {frame(*s.y, 0), frame(*s.y, 1)};

	// A null update means plain assignment, so the 100s and 200s in y must disappear.
	ASSERT_EQ(a.apply(*s.x, *s.y, nullptr), Status::Success);
	expectFrames(*s.y, ax);

	OpTest::setValues(*s.y, 0, {1, 2, 3, 4});
	OpTest::setValues(*s.y, 1, {5, 6, 7, 8});
	before = {frame(*s.y, 0), frame(*s.y, 1)};
	// The expression refers to y itself and so reads whatever y holds when it is applied. The
	// first pixel becomes 1 + 0.5 * 5 = 3.5.
	const auto halfAdd = (y + 0.5 * v).sharedPolyWrapper();
	ASSERT_EQ(a.apply(*s.x, *s.y, halfAdd.get()), Status::Success);
	expectFrames(*s.y, [&](int i) -> Eigen::VectorXd { return before[size_t(i)] + 0.5 * ax(i); });

	// This update does not read y, so the previous result has no influence: the first pixel is 2 *
	// 5 = 10.
	const auto twice = (2.0 * v).sharedPolyWrapper();
	ASSERT_EQ(a.apply(*s.x, *s.y, twice.get()), Status::Success);
	expectFrames(*s.y, [&](int i) -> Eigen::VectorXd { return 2.0 * ax(i); });

	before = {frame(*s.y, 0), frame(*s.y, 1)};
	// Here the old y is a factor, so the operator's result cannot be written into y before the
	// expression is evaluated; the log message checked below reports the temporary output used for
	// it. The first pixel goes from 10 to 10 * 5 = 50.
	const auto product = (y * v).sharedPolyWrapper();
	LogRecorder rec(0);
	ASSERT_EQ(a.apply(*s.x, *s.y, product.get()), Status::Success);
	EXPECT_TRUE(rec.contains(1, "CT.Utils", "Creating temp output."));
	expectFrames(*s.y, [&](int i) -> Eigen::VectorXd { return before[size_t(i)].cwiseProduct(ax(i)); });
}

TEST(LinearOperatorTest, UpdateWithoutVariableFailsAndLeavesOutput)
{
	Spaces s;
	auto w = OpTest::makeSet(2, 2, 2, 1, 1, [](int, int) { return 9.0; });
	const OpTest::DenseTestOperator a(*s.x, *s.y, matrixA());
	// The update has no Variable, so the operator's result has no place in it. The call must fail
	// instead of evaluating y + 3w, which would add 27 to each pixel.
	const auto update = (Array<SharedImageSet>(s.y.get()) + 3.0 * Array<SharedImageSet>(w.get())).sharedPolyWrapper();
	const Eigen::VectorXd before = frame(*s.y, 0);
	LogRecorder rec(0);
	EXPECT_EQ(a.apply(*s.x, *s.y, update.get()), Status::Failure);
	EXPECT_TRUE(rec.contains(3, "", "No variable in expression"));
	EXPECT_TRUE(frame(*s.y, 0).isApprox(before));
}

TEST(LinearOperatorTest, RunBlockAndWorkSets)
{
	Spaces s;
	const OpTest::DenseTestOperator a(*s.x, *s.y, matrixA());
	{
		DataList in, out;
		in.add(OpTest::makeSet(2, 2, 2, 1, 1, [](int, int) { return 1.0; }).release());
		OpTest::DenseTestOperator op(*s.x, *s.y, matrixA());
		ASSERT_EQ(op.runBlock(in, out), Status::Success);
		ASSERT_EQ(out.size(), 1);
		const SharedImageSet* result = out.getImage();
		ASSERT_NE(result, nullptr);
		// For an input of ones the result is the row sums of the matrix: 3, 4, 5 and 6.
		EXPECT_TRUE(frame(*result, 1).isApprox(matrixA() * Eigen::VectorXd::Ones(4)));
	}
	{
		DataList in, out;
		in.add(OpTest::makeSet(2, 2, 2, 1).release());
		// A second input set is one too many. The block refuses it with a status alone, without
		// calling the operator or logging anything.
		in.add(OpTest::makeSet(2, 2, 2, 1).release());
		OpTest::DenseTestOperator op(*s.x, *s.y, matrixA());
		LogRecorder rec(0);
		EXPECT_EQ(op.runBlock(in, out), Status::InvalidInput);
		EXPECT_EQ(out.size(), 1); // the range set made before the check stays
		EXPECT_EQ(op.calls, 0);
		EXPECT_EQ(rec.count(), 0u);
	}
	// A Block that does not override runBlock reports Error.
	Block plain;
	DataList in, out;
	EXPECT_EQ(plain.runBlock(in, out), Status::Error);

	auto range = a.createRangeSis();
	ASSERT_EQ(range->size(), 2);
	EXPECT_EQ(range->get(0)->descriptor().pixelType, PixelType::Float);
	// The work set has the shape of the range but images of its own, so writing to it leaves s.y
	// alone.
	EXPECT_NE(range->get(0), s.y->get(0));
}

TEST(LinearOperatorTest, CloneAndAdjointOutliveTheirSource)
{
	Spaces s;
	auto a = std::make_unique<OpTest::DenseTestOperator>(*s.x, *s.y, matrixA());
	auto clone = a->clone();
	auto adj = a->adjoint();
	// Destroying the source first shows that neither the clone nor the adjoint refers back to it.
	// The sets in s must still live, because both keep pointers to them.
	a.reset();
	ASSERT_EQ(clone->apply(*s.x, *s.y), Status::Success);
	expectFrames(*s.y, [&](int i) -> Eigen::VectorXd { return matrixA() * frame(*s.x, i); });
	// The adjoint maps the other way, so domain and range change places. Applying it to s.x still
	// works here since both spaces have the same shape.
	EXPECT_EQ(adj->domainRef(), s.y.get());
	EXPECT_EQ(adj->rangeRef(), s.x.get());
	ASSERT_EQ(adj->apply(*s.x, *s.y), Status::Success);
	expectFrames(*s.y, [&](int i) -> Eigen::VectorXd { return matrixA().transpose() * frame(*s.x, i); });
	// The adjoint of the adjoint is the original operator again, so the plain matrix is expected.
	ASSERT_EQ(adj->applyAdjoint(*s.x, *s.y), Status::Success);
	expectFrames(*s.y, [&](int i) -> Eigen::VectorXd { return matrixA() * frame(*s.x, i); });
}

TEST(OperatorAlgebraTest, ProductsSumsAndScalings)
{
	Spaces s;
	// Each call makes a new operator, because the algebra operators consume the unique_ptrs passed
	// to them.
	auto a = [&] { return std::unique_ptr<LinearOperator>(std::make_unique<OpTest::DenseTestOperator>(*s.x, *s.y, matrixA())); };
	auto b = [&] { return std::unique_ptr<LinearOperator>(std::make_unique<OpTest::DenseTestOperator>(*s.x, *s.y, matrixB())); };
	const Eigen::MatrixXd A = matrixA(), B = matrixB(), I = Eigen::MatrixXd::Identity(4, 4);
	struct Case
	{
		const char* what;
		std::unique_ptr<LinearOperator> op;
		Eigen::MatrixXd matrix;
	};
	std::vector<Case> cases;
	cases.push_back({"a * b", a() * b(), A * B});
	cases.push_back({"a + b", a() + b(), A + B});
	cases.push_back({"2 * a", 2.f * a(), 2 * A});
	cases.push_back({"a * 3", a() * 3.f, 3 * A});
	cases.push_back({"a + null", a() + nullptr, A + I});
	cases.push_back({"null + b", std::unique_ptr<LinearOperator>() + b(), B + I});
	cases.push_back({"null + null", std::unique_ptr<LinearOperator>() + std::unique_ptr<LinearOperator>(), 2 * I});
	cases.push_back({"2 * null", 2.f * std::unique_ptr<LinearOperator>(), 2 * I});
	cases.push_back({"null * 3", std::unique_ptr<LinearOperator>() * 3.f, 3 * I});
	// The adjoint of a product reverses the order: the transpose of A * B is B transposed times A
	// transposed.
	cases.push_back({"adjoint of a * b", (a() * b())->adjoint(), (A * B).transpose()});
	cases.push_back({"(a + b) * (2 * a)", (a() + b()) * (2.f * a()), (A + B) * 2 * A});
	for (Case& c : cases)
	{
		ASSERT_TRUE(c.op) << c.what;
		// The output starts at -7, so a step that adds to y instead of overwriting it gives a
		// wrong result.
		auto y = OpTest::makeSet(2, 2, 2, 1, 1, [](int, int) { return -7.0; });
		ASSERT_EQ(c.op->apply(*s.x, *y), Status::Success) << c.what;
		expectFrames(*y, [&](int i) -> Eigen::VectorXd { return c.matrix * frame(*s.x, i); });
		ASSERT_EQ(c.op->applyAdjoint(*s.x, *y), Status::Success) << c.what;
		expectFrames(*y, [&](int i) -> Eigen::VectorXd { return c.matrix.transpose() * frame(*s.x, i); });

		// Through an update that adds to y, and one that reads y otherwise.
		auto z = OpTest::makeSet(2, 2, 2, 1, 1, [](int, int k) { return 1.0 + k; });
		const Array<SharedImageSet> zl(z.get());
		// For a + b the first pixel of A + B applied to image 0 is 3 + 4 + 4 = 11, so z becomes 1
		// + 0.5 * 11 = 6.5. The product update below then gives 6.5 * 11 = 71.5.
		const auto add = (zl + 0.5 * Variable(1)).sharedPolyWrapper();
		ASSERT_EQ(c.op->apply(*s.x, *z, add.get()), Status::Success) << c.what;
		expectFrames(*z, [&](int i) -> Eigen::VectorXd { return Eigen::Vector4d(1, 2, 3, 4) + 0.5 * c.matrix * frame(*s.x, i); });
		const auto mult = (zl * Variable(1)).sharedPolyWrapper();
		// The old values have to be saved before the next apply, which both reads and overwrites
		// z.
		const std::vector<Eigen::VectorXd> before = {frame(*z, 0), frame(*z, 1)};
		ASSERT_EQ(c.op->apply(*s.x, *z, mult.get()), Status::Success) << c.what;
		expectFrames(*z, [&](int i) -> Eigen::VectorXd { return before[size_t(i)].cwiseProduct(c.matrix * frame(*s.x, i)); });
	}
}

TEST(OperatorAlgebraTest, NullOperandsAndNodeShapes)
{
	Spaces s;
	auto a = std::unique_ptr<LinearOperator>(std::make_unique<OpTest::DenseTestOperator>(*s.x, *s.y, matrixA()));
	// The raw pointer shows that multiplying by null hands back the very same object, not a
	// wrapper around it.
	LinearOperator* raw = a.get();
	auto same = std::move(a) * std::unique_ptr<LinearOperator>();
	EXPECT_EQ(same.get(), raw);
	auto same2 = std::unique_ptr<LinearOperator>() * std::move(same);
	EXPECT_EQ(same2.get(), raw);
	// A product of two nulls stays null, unlike their sum, which is a real operator.
	EXPECT_FALSE(std::unique_ptr<LinearOperator>() * std::unique_ptr<LinearOperator>());
	EXPECT_THROW(LinearOperatorTreeNode(nullptr, std::move(same2), LinearOperatorTreeNode::Sum), std::invalid_argument);

	auto z = OpTest::makeSet(2, 2, 2, 1);
	auto b = std::make_unique<OpTest::DenseTestOperator>(*s.x, *z, matrixB());
	auto product = std::unique_ptr<LinearOperator>(std::make_unique<OpTest::DenseTestOperator>(*s.y, *s.y, matrixA())) * std::move(b);
	// The right operand is applied first, so the product takes its domain from the right operand
	// and its range from the left one.
	EXPECT_EQ(product->domainRef(), s.x.get());
	EXPECT_EQ(product->rangeRef(), s.y.get());

	// The scaling after a non-diagonal operator works in place without an intermediate set.
	auto scaled = 2.f * std::unique_ptr<LinearOperator>(std::make_unique<OpTest::DenseTestOperator>(*s.x, *s.y, matrixA()));
	auto* node = dynamic_cast<LinearOperatorTreeNode*>(scaled.get());
	ASSERT_NE(node, nullptr);
	auto y = OpTest::makeSet(2, 2, 2, 1);
	ASSERT_EQ(scaled->apply(*s.x, *y), Status::Success);
	EXPECT_EQ(node->intermediateSet(), nullptr);
	// The clone is taken before the node has an intermediate set. The check further down shows
	// that the set the original makes later is not shared with it.
	auto clone = scaled->clone();
	// This update needs the old y next to the new result, so the node can no longer scale inside y
	// and has to create an intermediate set.
	const auto add = (Array<SharedImageSet>(y.get()) + Variable(1)).sharedPolyWrapper();
	ASSERT_EQ(scaled->apply(*s.x, *y, add.get()), Status::Success);
	EXPECT_NE(node->intermediateSet(), nullptr);
	EXPECT_EQ(dynamic_cast<LinearOperatorTreeNode&>(*clone).intermediateSet(), nullptr);

	// Unsupported mode: fails without touching y or the operands.
	auto first = std::make_unique<OpTest::DenseTestOperator>(*s.x, *s.y, matrixA());
	auto* firstRaw = first.get();
	LinearOperatorTreeNode bad(std::move(first), std::make_unique<OpTest::DenseTestOperator>(*s.x, *s.y, matrixB()),
		static_cast<LinearOperatorTreeNode::CompositionMode>(4));
	const Eigen::VectorXd before = frame(*y, 0);
	EXPECT_EQ(bad.apply(*s.x, *y), Status::Failure);
	EXPECT_EQ(bad.applyAdjoint(*s.x, *y), Status::Failure);
	EXPECT_EQ(firstRaw->calls, 0);
	EXPECT_TRUE(frame(*y, 0).isApprox(before));
}

TEST(OperatorAlgebraTest, FailedStepsStopTheChain)
{
	Spaces s;
	auto failing = std::make_unique<OpTest::DenseTestOperator>(*s.x, *s.y, matrixB());
	failing->failWith = Status::InvalidInput;
	auto outer = std::make_unique<OpTest::DenseTestOperator>(*s.x, *s.y, matrixA());
	auto* outerRaw = outer.get();
	// The failing operator is on the right and runs first. Its status must come back unchanged,
	// and the outer operator must not run on a result that was never produced.
	auto product = std::unique_ptr<LinearOperator>(std::move(outer)) * std::unique_ptr<LinearOperator>(std::move(failing));
	auto y = OpTest::makeSet(2, 2, 2, 1, 1, [](int, int k) { return k; });
	const Eigen::VectorXd before = frame(*y, 0);
	EXPECT_EQ(product->apply(*s.x, *y), Status::InvalidInput);
	EXPECT_EQ(outerRaw->calls, 0);
	EXPECT_TRUE(frame(*y, 0).isApprox(before));

	// A sum whose second step fails does not push the partial result through the update.
	auto failing2 = std::make_unique<OpTest::DenseTestOperator>(*s.x, *s.y, matrixB());
	failing2->failWith = Status::Failure;
	auto sum = std::unique_ptr<LinearOperator>(std::move(failing2)) + std::unique_ptr<LinearOperator>(std::make_unique<OpTest::DenseTestOperator>(*s.x, *s.y, matrixA()));
	const auto update = (2.0 * Variable(1)).sharedPolyWrapper();
	EXPECT_EQ(sum->apply(*s.x, *y, update.get()), Status::Failure);
	// The values saved before the product still serve here, because the failed product did not
	// write to y.
	EXPECT_TRUE(frame(*y, 0).isApprox(before));
}

TEST(DiagonalOperatorTest, ScalesSelectedFramesAndChecksCounts)
{
	auto x = OpTest::makeSet(3, 2, 2, 1, 1, [](int i, int k) { return 1.0 + k + 10 * i; });
	auto y = OpTest::makeSet(3, 2, 2, 1, 1, [](int, int) { return 5.0; });
	auto other = OpTest::makeSet(3, 2, 2, 1);
	// The operator is built with x as domain and a separate set as range, and is then applied to
	// y, which is neither. The sets given at construction do not tie apply to those objects.
	DiagonalOperatorTpl<Scalar<float>> d(Scalar<float>(2.f), *x, other.get());
	ASSERT_EQ(d.apply(*x, *y), Status::Success);
	for (int i = 0; i < 3; ++i)
		EXPECT_TRUE(frame(*y, i).isApprox(2.0 * frame(*x, i)));

	// Frame 1 is now left out of the input, so its output must stay as it was. Frame 0 already
	// holds 2x from the first run and gains another 2x, which makes 4x.
	x->setSelection(Selection(std::vector<int>{0, 2}));
	const auto add = (Array<SharedImageSet>(y.get()) + Variable(1)).sharedPolyWrapper();
	const Eigen::VectorXd before1 = frame(*y, 1);
	ASSERT_EQ(d.applyAdjoint(*x, *y, add.get()), Status::Success);
	EXPECT_TRUE(frame(*y, 1).isApprox(before1));
	EXPECT_TRUE(frame(*y, 0).isApprox(4.0 * frame(*x, 0)));

	// The check compares the full counts of images: four outputs do not fit an input set of three.
	auto four = OpTest::makeSet(4, 2, 2, 1);
	EXPECT_EQ(d.apply(*x, *four), Status::InvalidInput);

	auto clone = d.clone();
	EXPECT_EQ(clone->domainRef(), x.get());
	EXPECT_EQ(clone->rangeRef(), other.get());

	std::shared_ptr<ExprBase> diagonal;
	{
		DiagonalOperatorTpl<Scalar<float>> temp(Scalar<float>(3.5f), *x);
		diagonal = temp.diagonal();
	}
	// The shared expression is read after its operator has gone out of scope. A scalar has extent
	// 1 and one channel, and counts no images because it belongs to no image set.
	EXPECT_EQ(diagonal->imgDesc().channels, 1);
	EXPECT_EQ(diagonal->imgDesc().width, 1);
	EXPECT_EQ(diagonal->exprInterface().numImgs(), 0);
}

TEST(LinearOperatorEvalInputExprTest, ChannelSplitAppliesPerGroup)
{
	auto x = OpTest::makeSet(2, 2, 2, 1, 1);
	auto input = OpTest::makeSet(2, 2, 2, 1, 3, [](int i, int k) { return 1.0 + k + 20 * i; });
	auto y = OpTest::makeSet(2, 2, 2, 1, 3, [](int, int) { return 1.0; });
	const OpTest::DenseTestOperator a(*x, *x, matrixA(), true);
	const internal::PolyWrapper<Array<SharedImageSet>> expr{Array<SharedImageSet>(input.get())};
	ASSERT_EQ(a.apply(expr, *x, *y), Status::Success);
	// The operator's domain has one channel and the input three, so the input is split into three
	// groups and the operator runs once for each.
	EXPECT_EQ(a.calls, 3);
	for (int f = 0; f < 2; ++f)
	{
		const std::vector<double> in = OpTest::values(*input, f);
		const std::vector<double> out = OpTest::values(*y, f);
		for (int c = 0; c < 3; ++c)
		{
			Eigen::VectorXd channel(4), result(4);
			for (int p = 0; p < 4; ++p)
			{
				// Channels are interleaved: pixel 2 of channel 1 is at index 2 * 3 + 1 = 7, which
				// holds 8 in frame 0.
				channel[p] = in[size_t(p * 3 + c)];
				result[p] = out[size_t(p * 3 + c)];
			}
			EXPECT_TRUE(result.isApprox(matrixA() * channel)) << "frame " << f << " channel " << c;
		}
	}

	// Input channels that would be left over, or output channels y does not have, are refused.
	auto four = OpTest::makeSet(2, 2, 2, 1, 4);
	auto x3 = OpTest::makeSet(2, 2, 2, 1, 3);
	auto y2 = OpTest::makeSet(2, 2, 2, 1, 2, [](int, int) { return 6.0; });
	const OpTest::DenseTestOperator b(*x3, *x3, Eigen::MatrixXd::Identity(4, 4), true);
	const internal::PolyWrapper<Array<SharedImageSet>> fourChannels{Array<SharedImageSet>(four.get())};
	// Four input channels cannot be split into groups of three without one left over.
	EXPECT_EQ(b.apply(fourChannels, *x3, *y2), Status::InvalidInput);
	EXPECT_EQ(OpTest::values(*y2, 0), std::vector<double>(8, 6.0));
	// Three groups would produce three output channels, but y2 has two. The refusal comes before
	// any group is written, so all 8 values (4 pixels with 2 channels) stay at 6.
	EXPECT_EQ(a.apply(expr, *x, *y2), Status::InvalidInput);
	EXPECT_EQ(OpTest::values(*y2, 0), std::vector<double>(8, 6.0));
}
