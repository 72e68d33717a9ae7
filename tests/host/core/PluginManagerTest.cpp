/*
 * Takes PluginManager through loading, refusal, failed initialisation and unloading, using real
 * libraries whose paths come from build macros. Results are checked from several sides: the
 * returned result, the manager's entries, the ids announced by the guard, the resources served by
 * path and the recorded log.
 */
#include "host/core/Log.h"
#include "host/core/PluginAutoRegistrationGuard.h"
#include "host/core/PluginBase.h"
#include "host/core/PluginManager.h"
#include "host/core/Resource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace Ostrelan;

namespace
{
	bool announced(const std::string& id)
	{
		const auto ids = PluginAutoRegistrationGuard::registeredIds();
		return std::find(ids.begin(), ids.end(), id) != ids.end();
	}

	// Compares whole texts, since one message searched for is the beginning of the other. A text
	// that was not logged gives records.size(), so callers must rule that out before comparing
	// positions.
	size_t positionOf(const LogRecorder& rec, const std::string& text)
	{
		const auto records = rec.records();
		for (size_t i = 0; i < records.size(); ++i)
			if (records[i].text == text)
				return i;
		return records.size();
	}
}

TEST(PluginManager, LoadsTheTestPluginAndUnloadsIt)
{
	const std::string path = OSTRELAN_TEST_PLUGIN_GOOD;
	PluginManager manager;
	const auto result = manager.load(path);
	ASSERT_TRUE(result.ok()) << result.error;
	ASSERT_EQ(manager.entries().size(), 1u);
	// Refers into the manager's own list and is therefore not used after unloadAll() has emptied
	// it.
	const auto& entry = manager.entries().front();
	EXPECT_EQ(entry.status, 3);
	EXPECT_EQ(entry.id, "Ostrelan.TestPlugin");
	EXPECT_EQ(entry.path, path);
	ASSERT_NE(entry.plugin, nullptr);
	EXPECT_EQ(entry.plugin->description(), "Plug-in for testing the plug-in manager");
	EXPECT_TRUE(announced("Ostrelan.TestPlugin"));

	// init announced the plug-in's repository; its resources are served by path.
	const auto shader = Resource::query("OstrelanTestPlugin/shaders/Test.frag");
	// Stops the test here, because the next line dereferences the optional.
	ASSERT_TRUE(shader.has_value());
	EXPECT_NE(std::string(shader->data(), shader->size()).find("#version 450 core"), std::string::npos);

	// Loading the same plug-in twice would repeat its registrations: refused.
	const auto again = manager.load(path);
	EXPECT_FALSE(again.ok());
	EXPECT_NE(again.error.find("already loaded"), std::string::npos) << again.error;
	EXPECT_EQ(manager.entries().size(), 1u);

	manager.unloadAll();
	EXPECT_TRUE(manager.entries().empty());
	// The plug-in deleted its repository, which withdrew itself: nothing dangles.
	EXPECT_FALSE(Resource::query("OstrelanTestPlugin/shaders/Test.frag").has_value());
	// The library is gone, and with it the announcement of its guard.
	EXPECT_FALSE(announced("Ostrelan.TestPlugin"));
}

TEST(PluginManager, RefusesBadLibrariesWithAClearMessage)
{
	struct Case
	{
		std::string path;
		std::string message;
	};
	// A genuine shared library that can be opened but is no plug-in, which reaches the check for
	// the exported descriptor.
	const std::string core = std::string(OSTRELAN_BINARY_DIR) + "/lib/libOstrelanCore.so";
	const Case cases[] = {
		{OSTRELAN_TEST_PLUGIN_WRONGMAGIC, std::string("Plug-in library ") + OSTRELAN_TEST_PLUGIN_WRONGMAGIC +
											  " has a wrong magic text: \"__OSTRELAN_PLUGIN_V1_MAGIC_STRING__|hostversion=4.4.6"},
		{OSTRELAN_TEST_PLUGIN_FUTUREHOST, "was built for host version 4.5.0, which this host (4.4.6) cannot run"},
		{"/nonexistent/libNothing.so", "Plug-in library not found: /nonexistent/libNothing.so"},
		{core, "Plug-in library " + core + " does not export ostrelanPluginDescriptor"},
		{std::string(OSTRELAN_TEST_DATA_DIR) + "/../support/testplugin/TestPlugin.cpp", "Could not open plug-in library "},
	};
	for (const auto& c : cases)
	{
		// Recorder and manager are new for each case, so a message or entry left by an earlier one
		// cannot satisfy the checks.
		LogRecorder rec(0);
		PluginManager manager;
		const auto result = manager.load(c.path);
		EXPECT_FALSE(result.ok()) << c.path;
		EXPECT_EQ(result.entry, nullptr);
		EXPECT_NE(result.error.find(c.message), std::string::npos) << result.error;
		EXPECT_TRUE(rec.contains(4, "Core.PluginManager", c.message)) << c.path;
		EXPECT_TRUE(manager.entries().empty());
	}
}

TEST(PluginManager, KeepsAPluginWhoseInitFailsAsNotUsable)
{
	LogRecorder rec(0);
	PluginManager manager;
	const auto result = manager.load(OSTRELAN_TEST_PLUGIN_INITFAILS);
	EXPECT_FALSE(result.ok());
	EXPECT_NE(result.error.find("the plug-in \"Ostrelan.TestPlugin.InitFails\" failed to initialise (status 7)"), std::string::npos)
		<< result.error;
	// A plug-in that loads but fails in init keeps its entry, unlike a refused library. Callers
	// must therefore ask ok() and not test the entry for null. Status 2 stands here where a
	// successful load gives 3.
	ASSERT_NE(result.entry, nullptr);
	EXPECT_EQ(result.entry->status, 2);
	ASSERT_EQ(manager.entries().size(), 1u);
	EXPECT_NE(manager.entries().front().plugin, nullptr);
}

TEST(PluginManager, UnloadsInReverseOrder)
{
	// Declared outside the inner block so that it outlives the manager and records what happens
	// when the manager is destroyed.
	LogRecorder rec(0);
	{
		PluginManager manager;
		ASSERT_TRUE(manager.load(OSTRELAN_TEST_PLUGIN_GOOD).ok());
		// This load reports failure, yet its entry stays, which makes the two entries whose order
		// is tested.
		manager.load(OSTRELAN_TEST_PLUGIN_INITFAILS);
		ASSERT_EQ(manager.entries().size(), 2u);
	}
	const size_t last = positionOf(rec, "destroyed Ostrelan.TestPlugin.InitFails");
	const size_t first = positionOf(rec, "destroyed Ostrelan.TestPlugin");
	// Both texts must have been found: a missing first one would yield the record count, and the
	// final comparison would then hold for the wrong reason.
	ASSERT_LT(last, rec.records().size());
	ASSERT_LT(first, rec.records().size());
	EXPECT_LT(last, first);
}
