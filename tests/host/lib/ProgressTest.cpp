#include "host/lib/Progress.h"

#include "host/lib/Algorithm.h"
#include "host/lib/NestedProgress.h"
#include "host/lib/SubProgress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Ostrelan;

namespace
{
	// Records every report as "added/updated/removed text current/steps".
	class RecordingProgress : public Progress
	{
	public:
		void onTaskAdded(Task* t) override { events.push_back("added " + describe(t)); }
		void onTaskUpdated(const Task* t) override
		{
			events.push_back("updated " + describe(t));
			fractions.push_back(t->fraction());
		}
		void onTaskRemoved(Task* t) override { events.push_back("removed " + describe(t)); }

		static std::string describe(const Task* t)
		{
			return t->text() + " " + std::to_string(t->currentStep()) + "/" + std::to_string(t->numSteps());
		}
		std::vector<std::string> events;
		std::vector<double> fractions;
	};

	int runSteps(Progress* progress, int steps, int throwAt)
	{
		Progress::Task task(progress, steps, "Solver...");
		task.displayUpdates = true;
		for (int i = 0; i < steps; ++i)
		{
			if (task.wasCanceled())
				return i;
			if (i == throwAt)
				throw std::runtime_error("stop");
			task.incrementStep(1);
		}
		return steps;
	}
}

TEST(Progress, TaskReportsStepsAndClosesOnEveryPath)
{
	RecordingProgress progress;
	EXPECT_EQ(runSteps(&progress, 2, -1), 2);
	EXPECT_EQ(progress.events, (std::vector<std::string>{"added Solver... 0/2", "updated Solver... 1/2",
														  "updated Solver... 2/2", "removed Solver... 2/2"}));

	progress.events.clear();
	EXPECT_THROW(runSteps(&progress, 3, 1), std::runtime_error);
	ASSERT_FALSE(progress.events.empty());
	EXPECT_EQ(progress.events.back(), "removed Solver... 1/3");

	// A null progress is tolerated.
	EXPECT_EQ(runSteps(nullptr, 4, -1), 4);
}

TEST(Progress, CancelIsSeenByTasks)
{
	RecordingProgress progress;
	progress.cancel();
	EXPECT_EQ(runSteps(&progress, 5, -1), 0);
	progress.resetCancel();
	EXPECT_EQ(runSteps(&progress, 5, -1), 5);

	// A nested progress sees its parent's cancel request and passes reports on.
	NestedProgress nested(&progress);
	progress.events.clear();
	{
		Progress::Task task(&nested, 2, "Loading Projections...");
		task.setCurrentStep(1);
		EXPECT_FALSE(task.wasCanceled());
		progress.cancel();
		EXPECT_TRUE(task.wasCanceled());
	}
	EXPECT_EQ(progress.events, (std::vector<std::string>{"added Loading Projections... 0/2",
														  "updated Loading Projections... 1/2",
														  "removed Loading Projections... 1/2"}));
	nested.setParentProgress(nullptr);
	EXPECT_FALSE(nested.wasCanceled());
}

TEST(Progress, EmptyTasksAssignmentAndSetSteps)
{
	RecordingProgress progress;
	Progress::Task task;
	EXPECT_FALSE(task.isOpen());
	task.incrementStep();
	EXPECT_TRUE(progress.events.empty());

	task = Progress::Task(&progress, 12, "Beam hardening compensation ...");
	EXPECT_EQ(progress.events.size(), 3u); // added (temporary), then handed over: removed, added
	task.setSteps(0, 12);
	task.setCurrentStep(task.numSteps());
	EXPECT_DOUBLE_EQ(task.fraction(), 1.0);
	progress.events.clear();

	// Assigning another task ends the previous one first.
	task = Progress::Task(&progress, 3, "Second");
	ASSERT_GE(progress.events.size(), 2u);
	EXPECT_EQ(progress.events[1], "removed Beam hardening compensation ... 12/12");
	task.close();
	task.close();
	EXPECT_EQ(progress.events.back(), "removed Second 0/3");
}

TEST(Progress, SubProgressMapsIntoRangeOfOuterTask)
{
	RecordingProgress progress;
	Progress::Task outer(&progress, 2, "Registering");
	{
		SubProgress sub(outer, 0.0, 0.5, 4);
		Progress::Task inner(&sub, 8, "Optimizing");
		for (int i = 0; i < 8; ++i)
			inner.incrementStep();
	}
	// Eight inner steps, reported at the resolution of four (and once more when the inner task ends).
	EXPECT_EQ(progress.fractions, (std::vector<double>{0.0, 0.125, 0.25, 0.375, 0.5, 0.5}));
	outer.setCurrentStep(1);
	EXPECT_DOUBLE_EQ(outer.fraction(), 0.5);
}

namespace
{
	// An operation that steps a task of its own, stops at a cancel between steps and can be told to do
	// something (cancel, throw) after a step.
	class SteppingOperation : public Algorithm
	{
	public:
		void compute() override
		{
			setStatus(Running);
			seen = progress();
			stepsDone = 0;
			Progress::Task task(progress(), 4, "Stepping");
			for (int i = 0; i < 4; ++i)
			{
				if (task.wasCanceled())
					return setStatus(Cancelled);
				task.incrementStep();
				++stepsDone;
				if (afterStep)
					afterStep(i);
			}
			setStatus(Success);
		}
		std::function<void(int)> afterStep;
		Progress* seen = nullptr;
		int stepsDone = 0;
	};
}

TEST(Progress, ComputeWithinRunsAnOperationInsideAPartOfATask)
{
	RecordingProgress progress;
	Progress::Task outer(&progress, 4, "Correcting");
	outer.setCurrentStep(1);
	Progress before;
	SteppingOperation operation;
	operation.setProgress(&before);
	const auto inRange = [&](double begin, double end) {
		return std::all_of(progress.fractions.begin(), progress.fractions.end(),
						   [&](double f) { return f >= begin && f <= end; });
	};

	// A complete run moves the outer task through [0.25, 0.5] only, up to its end.
	progress.fractions.clear();
	EXPECT_EQ(computeWithin(operation, outer, 0.25, 0.5), Algorithm::Success);
	EXPECT_EQ(operation.stepsDone, 4);
	EXPECT_NE(operation.seen, &before);
	ASSERT_GE(progress.fractions.size(), 4u);
	EXPECT_TRUE(inRange(0.25, 0.5));
	EXPECT_DOUBLE_EQ(progress.fractions.back(), 0.5);
	EXPECT_EQ(operation.progress(), &before);

	// A cancel of the outer progress reaches the operation between its steps.
	progress.fractions.clear();
	operation.afterStep = [&](int i) {
		if (i == 1)
			progress.cancel();
	};
	EXPECT_EQ(computeWithin(operation, outer, 0.5, 0.75), Algorithm::Cancelled);
	EXPECT_EQ(operation.stepsDone, 2);
	EXPECT_TRUE(inRange(0.5, 0.75));
	EXPECT_EQ(operation.progress(), &before);
	progress.resetCancel();

	// An operation that throws still gets its progress back.
	operation.afterStep = [](int) { throw std::runtime_error("stop"); };
	EXPECT_THROW(computeWithin(operation, outer, 0.5, 0.75), std::runtime_error);
	EXPECT_EQ(operation.progress(), &before);

	// Without a task the operation computes without progress.
	operation.afterStep = nullptr;
	progress.fractions.clear();
	EXPECT_EQ(computeWithin(operation, nullptr, 0.0, 1.0), Algorithm::Success);
	EXPECT_EQ(operation.seen, nullptr);
	EXPECT_TRUE(progress.fractions.empty());
	EXPECT_EQ(operation.progress(), &before);
}
