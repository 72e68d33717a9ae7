/*
 * Checks that a timer's reading grows and restarts on request, and that a scope timer logs a start
 * and a duration message. The first test compares readings with bounds, because a sleep may last
 * longer than asked.
 */
#include "host/core/Log.h"
#include "host/core/LoggingTimer.h"
#include "host/core/Timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace Ostrelan;

TEST(Timer, MeasuresAndResets)
{
	Timer timer;
	std::this_thread::sleep_for(std::chrono::milliseconds(5));
	const double first = timer.getPassedMs();
	EXPECT_GE(first, 5.0);
	EXPECT_GE(timer.getPassedMs(), first);  // steady

	const Timer startedBeforeReset;
	const double beforeReset = timer.getPassedMsAndReset();
	// getPassedMs does not restart the timer, so this reading still counts from the construction
	// and cannot be below first.
	EXPECT_GE(beforeReset, first);
	// The reset came after startedBeforeReset began, so less time has passed since the reset.
	const double sinceReset = timer.getPassedMs();
	EXPECT_LE(sinceReset, startedBeforeReset.getPassedMs());
	EXPECT_GE(sinceReset, 0.0);
}

TEST(LoggingTimer, LogsTheScopeDurationUnderItsCategoryAndLevel)
{
	LogRecorder rec(0);
	{
		LoggingTimer t("applyMasks()", "ProjectionPreprocessingAlgorithm", true, 1, true);
	}
	EXPECT_TRUE(rec.contains(1, "ProjectionPreprocessingAlgorithm", "applyMasks() started"));
	EXPECT_TRUE(rec.contains(1, "ProjectionPreprocessingAlgorithm", "applyMasks() took "));
	EXPECT_TRUE(rec.contains(" ms"));
	rec.clear();
	{
		// The first flag silences a timer altogether, the last one just its started message.
		LoggingTimer quiet("fillHoles()", "ProjectionPreprocessingAlgorithm", false, 1, true);
		LoggingTimer noStart("loadImage()", "X", true, 2, false);
	}
	EXPECT_FALSE(rec.contains("fillHoles()"));
	EXPECT_FALSE(rec.contains("loadImage() started"));
	EXPECT_TRUE(rec.contains(2, "X", "loadImage() took "));
}
