/*
 * Checks which log messages reach a recorder: the level must not be below the global one, and the
 * category must match an accepted prefix. Debug has level 1, warnings 3 and errors 4.
 */
#include "host/core/Log.h"

#include <gtest/gtest.h>

using namespace Ostrelan;

TEST(Log, RecorderSeesRecordsAboveGate)
{
	LogRecorder rec(1);
	LOG_WARN("Core.Parameter", "value " << 3);
	LOG_DEBUG("CT.Factory", "detail");
	EXPECT_TRUE(rec.contains(3, "Core.Parameter", "value 3"));
	EXPECT_TRUE(rec.contains(1, "CT.Factory", "detail"));
	EXPECT_EQ(rec.count("CT.Factory"), 1u);
}

TEST(Log, GlobalLevelGatesMessages)
{
	LogRecorder rec(0);
	int saved = Log::g_globalLevel;
	Log::g_globalLevel = 4;
	LOG_WARN("X", "dropped");
	LOG_ERROR("X", "kept");
	// The level is global, so it is put back for the tests that follow.
	Log::g_globalLevel = saved;
	EXPECT_FALSE(rec.contains("dropped"));
	EXPECT_TRUE(rec.contains("kept"));
}

TEST(Log, AcceptedCategoriesFilter)
{
	LogRecorder rec(0);
	Log::setAcceptedCategories({"CT."});
	EXPECT_FALSE(Log::isAccepted(4, "Core.Parameter"));
	LOG_ERROR("Core.Parameter", "dropped");
	LOG_ERROR("CT.Solver", "kept");
	// An empty list accepts all categories again.
	Log::setAcceptedCategories({});
	EXPECT_FALSE(rec.contains("dropped"));
	EXPECT_TRUE(rec.contains("kept"));
}
