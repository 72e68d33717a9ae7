/*
 * Checks that an algorithm can serve as the cost function of its own optimiser, and that settings
 * and progress pass between the two. compute() gives the algorithm to the optimiser, whose search
 * calls evaluateCost() and so reaches evaluate(). The test keeps one algorithm object throughout,
 * so later checks start from the state that earlier ones left.
 */
#include "host/lib/OptimizingAlgorithm.h"

#include "host/core/Properties.h"
#include "host/lib/Optimizer.h"
#include "host/lib/Progress.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Ostrelan;

namespace
{
	// Golden-section search on the first parameter; the others keep their values.
	class LineSearch : public Optimizer
	{
	public:
		using Optimizer::Optimizer;
		double execute(double* x) override
		{
			double a = -10, b = 10;
			const double g = (std::sqrt(5.0) - 1) / 2;
			// Each pass keeps about 0.618 of the interval, so the width of 20 falls below 1e-9
			// after 50 passes of two evaluations each.
			while (b - a > 1e-9)
			{
				const double c = b - g * (b - a), d = a + g * (b - a);
				x[0] = c;
				const double fc = evaluateCost(x);
				x[0] = d;
				const double fd = evaluateCost(x);
				(fc < fd ? b : a) = (fc < fd ? d : c);
			}
			// x still holds the last probe; the caller reads its result from x, so the midpoint
			// must be written back.
			x[0] = 0.5 * (a + b);
			return evaluateCost(x);
		}
	};

	// Finds the position of the maximum of -(x - 2)².
	class PeakFinder : public OptimizingAlgorithm
	{
	public:
		// Called here because a virtual call in the base constructor would not reach this class's
		// override.
		PeakFinder() { setOptimizer(createDefaultOptimizer()); }
		void compute() override
		{
			setStatus(Running);
			double x[1] = {0.0};
			optimizer()->setCostFunction(this);
			optimizer()->execute(x);
			peak = x[0];
			setStatus(Success);
		}
		double evaluate(int, const double* x, double*) override { return -(x[0] - 2) * (x[0] - 2); }
		double peak = 0;

	protected:
		std::shared_ptr<Optimizer> createDefaultOptimizer() const override
		{
			auto o = std::make_shared<LineSearch>(1);
			// LineSearch keeps the side with the lower cost, so it finds a maximum only because
			// evaluateCost() takes this setting into account.
			o->setMinimize(false);
			return o;
		}
	};
}

TEST(OptimizingAlgorithm, DrivesItsOptimizerAndStoresItsSettings)
{
	PeakFinder algorithm;
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	EXPECT_NEAR(algorithm.peak, 2.0, 1e-6);

	// The optimiser's settings are a sub-block "Optimizer" of the algorithm's.
	Properties p;
	algorithm.configuration(&p);
	const Properties* block = p.subProperties("Optimizer");
	ASSERT_TRUE(block);
	bool minimize = true;
	EXPECT_TRUE(block->param("minimize", minimize));
	EXPECT_FALSE(minimize);
	Properties q;
	q.subProperties("Optimizer", true)->setParam("maxEvaluations", 17);
	algorithm.configure(&q);
	Properties r;
	algorithm.optimizer()->configuration(&r);
	int maxEvaluations = 0;
	EXPECT_TRUE(r.param("maxEvaluations", maxEvaluations));
	EXPECT_EQ(maxEvaluations, 17);

	// The progress reaches the optimiser, also one set later; the optimiser may be shared or absent.
	Progress progress;
	algorithm.setProgress(&progress);
	EXPECT_EQ(algorithm.optimizer()->progress(), &progress);
	auto shared = std::make_shared<LineSearch>(1);
	algorithm.setOptimizer(shared);
	EXPECT_EQ(shared->progress(), &progress);
	// The two calls after this one pass simply by returning with no optimiser to forward to.
	algorithm.setOptimizer(nullptr);
	algorithm.setProgress(nullptr);
	algorithm.configuration(&p);
}
