/*
 * Checks that an operator taking one channel, applied to a three-channel expression, either
 * updates the whole output or leaves it alone. The base class's expression overloads split the
 * input into one pass per channel and call the fake operator below for each. That operator counts
 * its calls and can fail on a chosen one, after spoiling the buffer it was given. The test then
 * compares the output, the status, the log and the call count.
 */
#include "OperatorTestUtils.h"

#include "host/core/Log.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::ImageMath;

namespace
{
	/// A single-channel CPU operator that doubles its input and fails with a set status on one call.
	class FailingPassOperator : public LinearOperatorEvalInputExpr<1>
	{
	public:
		// failingCall counts from 1.
		FailingPassOperator(const SharedImageSet& domain, const SharedImageSet& range, int failingCall, Status failure)
			: LinearOperatorEvalInputExpr<1>(&domain, &range, true)
			, m_failingCall(failingCall)
			, m_failure(failure)
		{
		}

		using LinearOperatorEvalInputExpr<1>::apply;
		using LinearOperatorEvalInputExpr<1>::applyAdjoint;
		// The using declarations above keep the base's expression overloads visible, which these
		// overrides would otherwise hide; the test calls exactly those.
		Status apply(const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update = nullptr) const override
		{
			return run(x, y, update);
		}
		Status applyAdjoint(const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update = nullptr) const override
		{
			return run(x, y, update);
		}
		// The counter is not handed on: a clone starts again at 0, and its calls do not show in
		// the original.
		std::unique_ptr<LinearOperator> clone() const override
		{
			return std::make_unique<FailingPassOperator>(*domainRef(), *rangeRef(), m_failingCall, m_failure);
		}

		// Mutable because the const apply methods count here.
		mutable int calls = 0;

	private:
		Status run(const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update) const
		{
			if (update)
				return Status::Failure; // the split hands each pass no update expression
			// Counted before the comparison, so the first pass is call 1 and a failingCall of 0
			// never matches.
			++calls;
			// The failing pass still scribbles over its output, as a half-done operator would.
			const bool fail = calls == m_failingCall;
			for (int i = 0; i < y.size(); ++i)
			{
				// The whole input image is read before the output is written.
				std::vector<double> v = OpTest::values(x, i);
				for (double& e : v)
					e = fail ? -999.0 : 2.0 * e;
				OpTest::setValues(y, i, v);
			}
			return fail ? m_failure : Status::Success;
		}

		int m_failingCall;
		Status m_failure;
	};
}

TEST(ChannelSplitFailureTest, FailedPassLeavesOutputUntouchedAndPassesStatusOn)
{
	// Three input channels over a one-channel operator: three passes, the second one fails.
	auto x = OpTest::makeSet(2, 2, 2, 1, 1);
	auto input = OpTest::makeSet(2, 2, 2, 1, 3, [](int i, int k) { return 1.0 + k + 10 * i; });
	const internal::PolyWrapper<Array<SharedImageSet>> expr{Array<SharedImageSet>(input.get())};

	// The failure status differs between cases, so replacing it with one general error would be
	// noticed.
	struct Case
	{
		bool adjoint;
		bool withUpdate;
		Status failure;
	};
	for (const Case& c : {Case{false, false, Status::Cancelled}, Case{true, false, Status::Failure}, Case{false, true, Status::InvalidInput},
			 Case{true, true, Status::Cancelled}})
	{
		SCOPED_TRACE(testing::Message() << "adjoint " << c.adjoint << " update " << c.withUpdate);
		auto y = OpTest::makeSet(2, 2, 2, 1, 3, [](int i, int k) { return 7.0 + k + 100 * i; });
		const std::vector<double> before0 = OpTest::values(*y, 0), before1 = OpTest::values(*y, 1);
		// A new operator for each case restarts the count, so the second pass fails every time.
		const FailingPassOperator op(*x, *x, 2, c.failure);
		const std::shared_ptr<ExprBase> update = (Array<SharedImageSet>(y.get()) + Variable(3)).sharedPolyWrapper();
		LogRecorder rec(0);
		const Status s = c.adjoint ? op.applyAdjoint(expr, *x, *y, c.withUpdate ? update.get() : nullptr)
								   : op.apply(expr, *x, *y, c.withUpdate ? update.get() : nullptr);
		EXPECT_EQ(s, c.failure);
		EXPECT_EQ(op.calls, 2) << "the passes after the failed one must not run";
		EXPECT_TRUE(rec.contains(Log::ERROR, "CT.LinearOperator",
			c.adjoint ? "Failed to apply backwards operator" : "Failed to apply forwards operator"));
		// The first pass did succeed: for element 0 it computed 2 * 1 = 2, yet y must still hold 7
		// there. Neither that result nor the -999 of the failed pass may get through.
		EXPECT_EQ(OpTest::values(*y, 0), before0);
		EXPECT_EQ(OpTest::values(*y, 1), before1);
	}

	// The same operator without failure writes every channel (the fixture itself works).
	auto y = OpTest::makeSet(2, 2, 2, 1, 3);
	const FailingPassOperator op(*x, *x, 0, Status::Failure);
	ASSERT_EQ(op.apply(expr, *x, *y), Status::Success);
	// One pass for each of the three channels.
	EXPECT_EQ(op.calls, 3);
	for (int f = 0; f < 2; ++f)
	{
		const std::vector<double> in = OpTest::values(*input, f), out = OpTest::values(*y, f);
		for (size_t k = 0; k < in.size(); ++k)
			EXPECT_DOUBLE_EQ(out[k], 2.0 * in[k]) << "frame " << f << " element " << k;
	}
}
