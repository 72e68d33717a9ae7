#include "host/lib/Progress.h"

#include "host/lib/NestedProgress.h"
#include "host/lib/SubProgress.h"

#include <gtest/gtest.h>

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
