// A Cancel reaches every iterative solver between two projector draws: in the work before the iterations
// (column sums, sensitivity, first residual, denominator, normalisation) and inside the first subset or
// iteration, the solve stops at the draw that saw it, returns Cancelled and makes no further projector call.
// The bar of the first subset (iteration) moves draw by draw before that subset ends.

#include "tests/ct/CircularScanTestUtils.h"
#include "tests/ct/PluginTestUtils.h"

#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "ct/reconstruction/problems/DummyDevelopmentProblem.h"
#include "ct/reconstruction/problems/LeastSquaresProblem.h"
#include "ct/reconstruction/solvers/CG.h"
#include "ct/reconstruction/solvers/GeneralizedBackprojection.h"
#include "ct/reconstruction/solvers/MLEM.h"
#include "ct/reconstruction/solvers/SART.h"
#include "ct/reconstruction/solvers/SQS.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	/// A projector that counts the calls made after the progress it watches was cancelled.
	class CallTallyProjector : public GlCBCTProjector
	{
	public:
		using GlCBCTProjector::GlCBCTProjector;
		using GlCBCTProjector::apply;
		using GlCBCTProjector::applyAdjoint;
		Status apply(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update) const override
		{
			note();
			return GlCBCTProjector::apply(input, x, y, update);
		}
		Status applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
			const ImageMath::ExprBase* update) const override
		{
			note();
			return GlCBCTProjector::applyAdjoint(input, x, y, update);
		}
		std::shared_ptr<int> callsAfterCancel = std::make_shared<int>(0);
		const Progress* watched = nullptr;

	private:
		void note() const
		{
			if (watched && watched->wasCanceled())
				++*callsAfterCancel;
		}
	};

	/// Where the Cancel is clicked: at a draw of the work before the iterations (a task of unknown length
	/// that counts draws), or at a draw of the first subset or iteration (which moves that task's bar).
	enum class CancelIn
	{
		Preparation,
		FirstStep
	};

	/// Clicks Cancel at the k-th draw seen in the chosen place and counts the draws reported afterwards.
	/// A draw shows as an update of the watched task: a step of the preparation's count, or a new fraction
	/// of the first subset's (the first iteration's) task while its first step is under way.
	class ClickingCancel : public Progress
	{
	public:
		ClickingCancel(CancelIn where, std::string stepTask, int k)
			: m_where(where)
			, m_stepTask(std::move(stepTask))
			, m_k(k)
		{
		}

		void onTaskAdded(Task* task) override
		{
			if (!m_step && task->text() == m_stepTask)
				m_step = task;
			else if (!m_preparation && task->numSteps() == 0)
				m_preparation = task;
		}
		void onTaskUpdated(const Task* task) override
		{
			const bool preparationDraw = task == m_preparation && m_preparation;
			const bool firstStepDraw = task == m_step && m_step && task->currentStep() == 0 && task->fraction() > m_lastFraction;
			if (firstStepDraw)
			{
				m_lastFraction = task->fraction();
				if (task->fraction() < 1.0)
					++movesInFirstStep;
			}
			if (!preparationDraw && !firstStepDraw)
				return;
			if (wasCanceled())
				++drawsAfterCancel;
			else if ((m_where == CancelIn::Preparation) == preparationDraw && ++m_seen == m_k)
				cancel();
		}
		void onTaskRemoved(Task* task) override
		{
			if (task == m_step)
				m_step = nullptr;
			if (task == m_preparation)
				m_preparation = nullptr;
		}

		int movesInFirstStep = 0;
		int drawsAfterCancel = 0;

	private:
		CancelIn m_where;
		std::string m_stepTask;
		int m_k;
		int m_seen = 0;
		double m_lastFraction = 0.0;
		const Task* m_step = nullptr;
		const Task* m_preparation = nullptr;
	};

	/// 96 frames of 32² around a 16³ volume: every projection or backprojection of the whole scan (the first
	/// step, one subset of all frames, "subsetSize" 96) takes several draws.
	struct Scan
	{
		std::unique_ptr<SharedImageSet> b, x;
		Scan()
		{
			ScanTest::CircularScan scan;
			scan.width = scan.height = 32;
			scan.pixel = 2.0;
			scan.frames = 96;
			b = scan.makeProjections([](int, int u, int v) { return 0.01 * (1 + (u + v) % 3); });
			x = ScanTest::makeVolume(16, 2.0, 0.0);
		}
	};
}

// Each solver, cancelled at the second draw of its preparation or of its first subset (iteration): the
// solve returns Cancelled, at most one draw is reported after the click and no projector call starts;
// in the first subset the bar has moved before it ended. Before, the solvers looked only between subsets
// and iterations: the draws reported nothing, the preparation and the whole first step ran to their end.
TEST(SolverCancel, EverySolverStopsBetweenTwoDrawsAndItsBarMovesInTheFirstStep)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	PluginTest::ensurePlugin();
	struct Row
	{
		const char* name;
		bool development;
		const char* stepTask;
		std::function<std::unique_ptr<Solver>(OptimizationProblem&)> make;
	};
	const auto orderedSubsets = [](auto solver) {
		solver->subsetSize = 96;
		solver->maxIterations = 2;
		return solver;
	};
	const Row rows[] = {
		{"SART", false, "Processing subset...", [&](OptimizationProblem& p) { return orderedSubsets(std::make_unique<SART>(p)); }},
		{"SQS", false, "Processing subset...", [&](OptimizationProblem& p) { return orderedSubsets(std::make_unique<SQS>(p)); }},
		{"MLEM", false, "Processing subset...", [&](OptimizationProblem& p) { return orderedSubsets(std::make_unique<MLEM>(p)); }},
		{"CG", false, "Solver...",
			[](OptimizationProblem& p) {
				auto cg = std::make_unique<CG>(p);
				cg->maxIterations = 2;
				return cg;
			}},
		{"GeneralizedBackprojection", true, "Reconstructing...",
			[](OptimizationProblem& p) {
				auto gbp = std::make_unique<GeneralizedBackprojection>(p);
				gbp->subsetSize = 96;
				gbp->filter = GeneralizedBackprojection::ForwardProjectCenterBall;
				return gbp;
			}},
	};
	for (const Row& row : rows)
		for (const CancelIn where : {CancelIn::Preparation, CancelIn::FirstStep})
		{
			SCOPED_TRACE(std::string(row.name) + (where == CancelIn::Preparation ? ", in the preparation" : ", in the first step"));
			Scan scan;
			ClickingCancel progress(where, row.stepTask, 2);
			auto projector = std::make_unique<CallTallyProjector>(*scan.x, *scan.b);
			projector->watched = &progress;
			const std::shared_ptr<int> callsAfterCancel = projector->callsAfterCancel;
			std::unique_ptr<OptimizationProblem> problem;
			if (row.development)
				problem = std::make_unique<DummyDevelopmentProblem>(*scan.x, std::move(projector), *scan.b);
			else
				problem = std::make_unique<LeastSquaresProblem>(*scan.x, std::move(projector), *scan.b);
			const std::unique_ptr<Solver> solver = row.make(*problem);
			EXPECT_EQ(solver->solve(&progress), Status::Cancelled);
			EXPECT_TRUE(progress.wasCanceled()) << "the second draw was never reported";
			EXPECT_LE(progress.drawsAfterCancel, 1) << "draws after the Cancel";
			EXPECT_EQ(*callsAfterCancel, 0) << "projector calls begun after the Cancel";
			if (where == CancelIn::FirstStep)
				EXPECT_GE(progress.movesInFirstStep, 1) << "the bar stood still until the first step ended";
			EXPECT_TRUE(scan.b->selection() == Selection()) << "the caller's selection comes back";
		}

	// Not cancelled, the draws reported change nothing: the solves succeed.
	Scan scan;
	LeastSquaresProblem problem(*scan.x, std::make_unique<GlCBCTProjector>(*scan.x, *scan.b), *scan.b);
	SART sart(problem);
	sart.maxIterations = 1;
	Progress quiet;
	EXPECT_EQ(sart.solve(&quiet), Status::Success);
}
