#include "OperatorTestUtils.h"

#include "host/core/Log.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::ImageMath;

namespace
{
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
		int kind;
	};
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
	EXPECT_FALSE(rec.contains("Creating temp output."));

	const auto additive = (y + 0.5 * v).sharedPolyWrapper();
	auto inPlace = CT::detail::checkOutExprAndCreateUpdateExprAndTmpOut(additive.get(), *s.out, 1, false);
	EXPECT_FALSE(inPlace.first);
	EXPECT_FALSE(inPlace.second);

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
	pair.first->eval(target, value.get());
	EXPECT_EQ(OpTest::values(*out, 0), (std::vector<double>{1, 2, 3, 4}));
	EXPECT_EQ(OpTest::values(*out, 1), (std::vector<double>{12, 13, 14, 15}));

	// Per frame, bound to one image.
	Array<SharedImage> frame(out->get(1));
	pair.first->atFrame(1)->eval(frame, value->get(0));
	EXPECT_EQ(OpTest::values(*out, 1), (std::vector<double>{13, 14, 15, 16}));
}
