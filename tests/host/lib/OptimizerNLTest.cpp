#include "host/lib/OptimizerNL.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/CostFunction.h"
#include "host/lib/Progress.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

using namespace Ostrelan;

namespace
{
	constexpr int kBobyqa = 34;

	struct Cost : CostFunction
	{
		std::function<double(int, const double*)> f;
		int calls = 0;
		double evaluate(int n, const double* x, double*) override
		{
			++calls;
			return f(n, x);
		}
	};

	// (x − c)ᵀ(x − c) + 1, smallest at c.
	double shiftedQuadratic(int n, const double* x)
	{
		const double c[3] = {1.5, -2.0, 0.75};
		double sum = 1.0;
		for (int i = 0; i < n; ++i)
			sum += (x[i] - c[i]) * (x[i] - c[i]) * (1.0 + i);
		return sum;
	}
}

TEST(OptimizerNL, MinimisesAndMaximisesAShiftedQuadratic)
{
	for (bool minimize : {true, false})
	{
		SCOPED_TRACE(minimize);
		Cost cost;
		cost.f = [&](int n, const double* x) { return minimize ? shiftedQuadratic(n, x) : -shiftedQuadratic(n, x); };
		OptimizerNL optimizer(3, kBobyqa, &cost);
		optimizer.setMinimize(minimize);
		optimizer.setTolerance(1e-8);
		double x[3] = {0.0, 0.0, 0.0};
		const double best = optimizer.execute(x);
		EXPECT_NEAR(x[0], 1.5, 1e-4);
		EXPECT_NEAR(x[1], -2.0, 1e-4);
		EXPECT_NEAR(x[2], 0.75, 1e-4);
		// The value comes back in the caller's sense.
		EXPECT_NEAR(best, minimize ? 1.0 : -1.0, 1e-8);
		EXPECT_EQ(optimizer.numEvaluations(), cost.calls);
	}
}

TEST(OptimizerNL, SearchesOnlyTheSelectedEntries)
{
	Cost cost;
	std::vector<double> seen;
	cost.f = [&](int n, const double* x) {
		seen.push_back(x[1]);
		return shiftedQuadratic(n, x);
	};
	OptimizerNL optimizer(3, kBobyqa, &cost);
	optimizer.setSelection({true, false, true});
	const double start1 = 0.1 + 0.2; // not a round number: any arithmetic on it would show
	double x[3] = {0.0, start1, 0.0};
	optimizer.execute(x);
	EXPECT_EQ(std::memcmp(&x[1], &start1, sizeof(double)), 0);
	for (double v : seen)
		EXPECT_EQ(std::memcmp(&v, &start1, sizeof(double)), 0);
	EXPECT_NEAR(x[0], 1.5, 1e-4);
	EXPECT_NEAR(x[2], 0.75, 1e-4);
}

TEST(OptimizerNL, OneDimensionAndNoSelectedEntry)
{
	Cost cost;
	cost.f = [](int n, const double* x) { return shiftedQuadratic(n, x); };
	OptimizerNL one(1, kBobyqa, &cost);
	double x[1] = {10.0};
	EXPECT_NEAR(one.execute(x), 1.0, 1e-8);
	EXPECT_NEAR(x[0], 1.5, 1e-4);

	// With nothing selected the start point is evaluated once and kept.
	OptimizerNL none(2, kBobyqa, &cost);
	none.setSelection({false, false});
	double y[2] = {1.0, 1.0};
	EXPECT_DOUBLE_EQ(none.execute(y), shiftedQuadratic(2, y));
	EXPECT_EQ(none.numEvaluations(), 1);
	EXPECT_EQ(y[0], 1.0);
}

TEST(OptimizerNL, AcceptsOnlyLocalDerivativeFreeTypes)
{
	OptimizerNL bobyqa(2, kBobyqa);
	EXPECT_EQ(bobyqa.type(), kBobyqa);
	EXPECT_NE(bobyqa.algorithmName().find("BOBYQA"), std::string::npos);

	// 11 is L-BFGS (needs a gradient), 0 DIRECT (needs bounds), 999 nothing at all.
	for (int type : {11, 0, 999, -1})
	{
		SCOPED_TRACE(type);
		LogRecorder log;
		Cost cost;
		cost.f = [](int n, const double* x) { return shiftedQuadratic(n, x); };
		OptimizerNL refused(2, type, &cost);
		EXPECT_EQ(refused.type(), -1);
		EXPECT_TRUE(refused.algorithmName().empty());
		EXPECT_TRUE(log.contains(4, "Optimizer.NL", "upported") || log.contains(4, "Optimizer.NL", "Unknown"));
		double x[2] = {0.0, 0.0};
		EXPECT_EQ(refused.execute(x), std::numeric_limits<double>::infinity());
		EXPECT_EQ(cost.calls, 0);
		EXPECT_EQ(x[0], 0.0);
	}
}

TEST(OptimizerNL, LeavesTheBestPointAndHonoursCapAndCancel)
{
	// Stopped by the cap in the middle of the search, where the last trial is rarely the best one.
	Cost cost;
	cost.f = [](int n, const double* x) { return shiftedQuadratic(n, x); };
	OptimizerNL capped(2, kBobyqa, &cost);
	capped.setMaxEvaluations(7);
	capped.setInitialStep(0.5);
	double x[2] = {0.0, 0.0};
	const double best = capped.execute(x);
	EXPECT_EQ(cost.calls, 7);
	// x holds the point of the returned value, which is the smallest value seen.
	EXPECT_DOUBLE_EQ(shiftedQuadratic(2, x), best);
	EXPECT_LT(best, shiftedQuadratic(2, std::array<double, 2>{0.0, 0.0}.data()));

	// A cancel stops the search before the next evaluation; the best point so far stays.
	Progress progress;
	Cost cancelling;
	cancelling.f = [&](int n, const double* x) {
		if (cancelling.calls == 4)
			progress.cancel();
		return shiftedQuadratic(n, x);
	};
	OptimizerNL optimizer(2, kBobyqa, &cancelling);
	optimizer.setProgress(&progress);
	double y[2] = {0.0, 0.0};
	const double stopped = optimizer.execute(y);
	EXPECT_TRUE(optimizer.wasCanceled());
	EXPECT_EQ(cancelling.calls, 4);
	EXPECT_DOUBLE_EQ(shiftedQuadratic(2, y), stopped);
}

TEST(OptimizerNL, NonFiniteCostsAreTheWorstValues)
{
	// Maximising a cost that reports −infinity for failed points (x0 < 0): the search never picks one.
	Cost cost;
	cost.f = [](int, const double* x) {
		if (x[0] < 0.0)
			return -std::numeric_limits<double>::infinity();
		return -((x[0] - 0.5) * (x[0] - 0.5) + (x[1] - 1.0) * (x[1] - 1.0));
	};
	OptimizerNL optimizer(2, kBobyqa, &cost);
	optimizer.setMinimize(false);
	optimizer.setInitialStep(1.0);
	optimizer.setTolerance(1e-6);
	double x[2] = {0.1, 0.0};
	const double best = optimizer.execute(x);
	EXPECT_GE(x[0], 0.0);
	EXPECT_TRUE(std::isfinite(best));
	EXPECT_GE(best, -((0.1 - 0.5) * (0.1 - 0.5) + 1.0));
}

TEST(OptimizerNL, SettingsAreNamedParameters)
{
	OptimizerNL optimizer(2, kBobyqa);
	optimizer.setInitialStep(0.5);
	optimizer.setTolerance(0.01);
	optimizer.setMaxEvaluations(40);
	optimizer.setLogging(1, 2);
	optimizer.setMinimize(false);
	optimizer.setReportProgress(false);
	Properties p;
	optimizer.configuration(&p);
	OptimizerNL copy(2, kBobyqa);
	copy.configure(&p);
	EXPECT_EQ(copy.initialStep(), 0.5);
	EXPECT_EQ(copy.tolerance(), 0.01);
	EXPECT_EQ(copy.maxEvaluations(), 40);
	EXPECT_EQ(copy.logging(), std::make_pair(1, 2));
	EXPECT_FALSE(copy.minimize());
	EXPECT_FALSE(copy.reportProgress());
}

TEST(OptimizerNL, PerEntryScalesMultiplyTheFirstStepAndTheStartCostIsKept)
{
	// Record the points: BOBYQA's first moves away from the start are ± the entry's initial step.
	std::vector<std::array<double, 3>> points;
	Cost cost;
	cost.f = [&](int n, const double* x) {
		points.push_back({x[0], x[1], x[2]});
		return -shiftedQuadratic(n, x);
	};
	OptimizerNL optimizer(3, kBobyqa, &cost);
	optimizer.setMinimize(false);
	optimizer.setInitialStep(0.5);
	EXPECT_DOUBLE_EQ(optimizer.scale(1), 1.0);
	EXPECT_TRUE(optimizer.setScale(1, 4.0));
	EXPECT_TRUE(optimizer.setScale(2, 0.1));
	for (auto [i, s] : std::vector<std::pair<int, double>>{{3, 1.0}, {-1, 1.0}, {0, 0.0}, {0, -2.0}, {0, std::nan("")}})
		EXPECT_FALSE(optimizer.setScale(i, s)) << i << " " << s;
	EXPECT_DOUBLE_EQ(optimizer.scale(0), 1.0);
	EXPECT_TRUE(std::isinf(optimizer.startCost()));

	double x[3] = {0.0, 0.0, 0.0};
	const double best = optimizer.execute(x);
	ASSERT_GE(points.size(), 4u);
	const double expected[3] = {0.5, 2.0, 0.05};
	for (int i = 0; i < 3; ++i)
	{
		double largest = 0.0;
		for (size_t k = 0; k < 7 && k < points.size(); ++k)
			largest = std::max(largest, std::abs(points[k][size_t(i)]));
		EXPECT_NEAR(largest, expected[i], 1e-12) << "entry " << i;
	}
	// The start's cost in the caller's sense beside the best.
	EXPECT_DOUBLE_EQ(optimizer.startCost(), -shiftedQuadratic(3, std::array<double, 3>{0, 0, 0}.data()));
	EXPECT_GT(best, optimizer.startCost());
	EXPECT_NEAR(best, -1.0, 1e-3);
}

// A cone with a sawtooth along each entry (the cost drops steadily and jumps back by 0.2 at every half
// unit), as a similarity over a set of pixels that changes with the parameters does: one run of the local
// method shrinks its radius on the jumps and stops short; the restarts from the best point go on while
// they gain. The evaluation cap counts over all starts; without restarts the method runs once.
TEST(OptimizerNL, RestartsFromTheBestPointWhileTheyGain)
{
	Cost cost;
	cost.f = [](int n, const double* x) {
		double r2 = 0.0, saw = 0.0;
		for (int i = 0; i < n; ++i)
		{
			r2 += (x[i] - 6.0) * (x[i] - 6.0);
			saw += 0.2 * std::floor(2.0 * x[i]) - 0.4 * x[i];
		}
		return std::sqrt(r2) + saw;
	};
	auto run = [&](int restarts, int cap, int& evaluations) {
		OptimizerNL optimizer(4, kBobyqa, &cost);
		optimizer.setTolerance(0.01);
		optimizer.setInitialStep(1.0);
		optimizer.setMaxEvaluations(cap);
		optimizer.setMaxRestarts(restarts);
		double x[4] = {0.0, 0.0, 0.0, 0.0};
		optimizer.execute(x);
		evaluations = optimizer.numEvaluations();
		double d2 = 0.0;
		for (double v : x)
			d2 += (v - 6.0) * (v - 6.0);
		return std::sqrt(d2);
	};
	int once = 0, restarted = 0, capped = 0;
	const double single = run(0, 0, once);
	const double repeated = run(OptimizerNL(1, kBobyqa).maxRestarts(), 0, restarted);
	EXPECT_GT(single, 0.1);
	EXPECT_LT(repeated, 0.02);
	EXPECT_GT(restarted, once);
	run(10, once + 5, capped);
	EXPECT_EQ(capped, once + 5);
}
