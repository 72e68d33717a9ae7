#pragma once

// The demo's scan for the windowed tests: scripts/demo run through the built command-line program.

#include "tests/common/CapturedCommand.h"
#include "tests/ct/gui/PluginSuite.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace Ostrelan::GuiTest
{
	/// Writes the demo's scan and phantom (32³ from 90 projections) into `folder`. False when the program
	/// ostrelan is not built (`log` untouched) or the demo failed (its output in `log`).
	inline bool makeDemoScan(const std::string& folder, std::string& log)
	{
		const std::string bin = std::string(OSTRELAN_BINARY_DIR) + "/bin";
		if (!std::filesystem::exists(bin + "/ostrelan"))
			return false;
		const std::string demo = std::string(OSTRELAN_TEST_DATA_DIR) + "/../../scripts/demo";
		return TestSupport::runCaptured(demo + " --size 32 --projections 90 --out " + folder + " --app " + bin + "/ostrelan", log) == 0;
	}

	/// A suite on the demo's scan, made once after the plug-in loaded, in a fresh folder named after the
	/// suite; the folder goes after the suite's last test. A fixture's SetUpTestSuite calls setUpDemoSuite.
	class DemoScanSuite : public CT::PluginTest::PluginSuite
	{
	protected:
		static void setUpDemoSuite(const std::string& name)
		{
			folder = testing::TempDir() + "/" + name + "-" + std::to_string(::getpid());
			std::filesystem::remove_all(folder);
			std::filesystem::create_directories(folder);
			PluginSuite::SetUpTestSuite();
			demoMade = makeDemoScan(folder, demoLog);
		}
		static void TearDownTestSuite()
		{
			PluginSuite::TearDownTestSuite();
			std::filesystem::remove_all(folder);
		}

		static inline std::string folder;
		static inline std::string demoLog;
		static inline bool demoMade = false;
	};
}
