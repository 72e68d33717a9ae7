#pragma once

// A suite of GUI tests that loads the plug-in's shared library once through the host's plug-in manager, as
// the programs do, and unloads it after the suite's last test. A fixture that prepares more for the whole
// suite calls these from its own SetUpTestSuite and TearDownTestSuite.

#include "host/core/PluginManager.h"

#include <gtest/gtest.h>

#include <string>

namespace Ostrelan::CT::PluginTest
{
	class PluginSuite : public testing::Test
	{
	protected:
		static void SetUpTestSuite()
		{
			manager = new PluginManager;
			const auto loaded = manager->load(std::string(OSTRELAN_BINARY_DIR) + "/lib/libOstrelanCT.so");
			pluginError = loaded.ok() ? "" : loaded.error;
		}
		static void TearDownTestSuite()
		{
			manager->unloadAll();
			delete manager;
			manager = nullptr;
		}

		/// Why the plug-in did not load; empty when it did.
		static inline std::string pluginError;

	private:
		static inline PluginManager* manager = nullptr;
	};
}
