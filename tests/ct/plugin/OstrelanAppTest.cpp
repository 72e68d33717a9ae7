#include "tests/ct/plugin/AppTestUtils.h"

#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{
	using namespace Ostrelan::AppTest;

	/// Runs the built command-line host with the arguments (already quoted for the shell).
	Outcome runApp(const std::string& args)
	{
		// Named after the process, so that test runs of several checkouts at once do not mix outputs.
		return runShell(kApp + " " + args, testing::TempDir() + "/ostrelan-app-test-" + std::to_string(::getpid()));
	}
}

class OstrelanApp : public testing::Test
{
protected:
	void SetUp() override
	{
		if (!std::filesystem::exists(kApp))
			GTEST_SKIP() << kApp << " is not built (build the target ostrelan)";
	}
};

TEST_F(OstrelanApp, InfoListsThePluginLoadedThroughThePluginManager)
{
	const Outcome& o = infoOutcome();
	ASSERT_EQ(o.exitCode, 0) << o.err;
	for (const char* expected : {"Plug-in Ostrelan.CT\n",
								 "  library: ",
								 "lib/libOstrelanCT.so\n",
								 "  description: Plugin for Computed Tomography and interventional X-Ray\n",
								 "  dependencies: Ostrelan.Reg Ostrelan.Seg Ostrelan.Dicom Ostrelan.ML\n",
								 "Registries\n",
								 "  linear operators: 1 entry\n    GlCBCTProjector\n",
								 "  geometry generators: 5 entries\n",
								 "  resource repository OstrelanCT: ",
								 "  resource repository OstrelanCTXRayData: ",
								 "Algorithm catalogue\n",
								 "    CT.ConeBeamGeometry  (CT;Legacy;Cone-beam Geometry)\n",
								 "    CT.ConeBeamGeometryAlgorithm  (CT;Geometry)\n",
								 // The host's own algorithms, which the tests of their runs register themselves.
								 "    Dicom.DicomSeriesLoader  (IO;DICOM;DICOM Series)\n"})
		EXPECT_NE(o.out.find(expected), std::string::npos) << expected << "\nin:\n" << o.out;
}

// A solver's name is no algorithm id, with or without the plug-in. Run without it: the plug-in's tests of its
// repositories, later in this program, count the live ones.
TEST_F(OstrelanApp, RunOfAnUnknownAlgorithmIsAClearError)
{
	const Outcome o = runHere("run FDK problem=LeastSquaresProblem --in projections.ost --out volume.ost", false);
	EXPECT_EQ(o.exitCode, 1);
	EXPECT_NE(o.err.find("unknown algorithm id \"FDK\""), std::string::npos) << o.err;
	EXPECT_EQ(o.err.find("usage:"), std::string::npos);
}

// What the parser makes of bad arguments is checked here, in one table; how the process ends on them (exit
// code 2, the reason and the usage on the error stream, nothing on the output) once, below.
TEST(OstrelanAppCommandLine, BadArgumentsAreRefusedWithTheReason)
{
	struct Case
	{
		std::vector<std::string> args;
		const char* reason;
	};
	const Case cases[] = {
		{{}, "no command given"},
		{{"bogus"}, "unknown command \"bogus\""},
		{{"info", "extra"}, "info takes no arguments"},
		{{"run"}, "run needs an algorithm id"},
		{{"run", "--in", "a.ost"}, "run needs an algorithm id"},
		{{"run", "X", "--in"}, "--in needs a file name"},
		{{"run", "X", "--out"}, "--out needs a file name"},
		{{"run", "X", "--out", "a", "--out", "b"}, "--out may be given once"},
		{{"run", "X", "=1"}, "\"=1\" is not a key=value setting"},
		{{"run", "X", "plain"}, "\"plain\" is not a key=value setting"},
		{{"run", "X", "--verbose"}, "unknown option --verbose"},
		{{"run", "X", "--write-settings"}, "--write-settings needs a file name"},
		{{"describe"}, "describe needs an algorithm id"},
		{{"describe", "X", "--out", "a.ost"}, "describe takes only --in, --settings and key=value settings"},
		{{"export", "a.ost"}, "export needs a native data file and the file to write"},
		{{"export", "a.ost", "b.nrrd", "--set", "x"}, "--set needs the index of an image set"},
		{{"slices", "a.ost", "--png", "a.png", "--scale", "0"}, "--scale needs a zoom factor from 1 to 16"},
		{{"slices", "a.ost", "--png", "a.png", "--window", "1"}, "--window needs LO,HI with LO below HI"},
		{{"slices", "a.ost", "--png", "a.png", "--window", "2,1"}, "--window needs LO,HI with LO below HI"},
		{{"compare", "a.ost", "b.ost", "--png"}, "--png needs a value"},
		// The picture is PNG data: a name that says another kind is refused (before, s.jpg got PNG data).
		{{"slices", "a.ost", "--png", "s.jpg"}, "--png writes a PNG picture; name it with .png, got \"s.jpg\""},
		{{"slices", "a.ost", "--png", "s"}, "name it with .png"},
		{{"slices", "a.ost", "--png", ".png"}, "name it with .png"},
		{{"compare", "a.ost", "b.ost", "--png", "d.png.txt"}, "name it with .png"},
	};
	for (const Case& c : cases)
	{
		std::string joined;
		for (const std::string& a : c.args)
			joined += " " + a;
		SCOPED_TRACE(joined);
		const Ostrelan::App::ParseResult parsed = Ostrelan::App::parseCommandLine(c.args);
		EXPECT_FALSE(parsed.command.has_value());
		EXPECT_NE(parsed.error.find(c.reason), std::string::npos) << parsed.error;
	}
	EXPECT_TRUE(Ostrelan::App::parseCommandLine({"slices", "a.ost", "--png", "dir.x/S.PNG"}).command.has_value());
	EXPECT_TRUE(Ostrelan::App::parseCommandLine({"compare", "a.ost", "b.ost", "--png", "d.png"}).command.has_value());
	const Ostrelan::App::ParseResult help = Ostrelan::App::parseCommandLine({"help"});
	ASSERT_TRUE(help.command.has_value());
	EXPECT_EQ(help.command->kind, Ostrelan::App::Command::Help);
	EXPECT_NE(Ostrelan::App::usage().find("usage: ostrelan info"), std::string::npos);
}

TEST_F(OstrelanApp, BadArgumentsGiveUsageAndExitCodeTwo)
{
	const Outcome o = runApp("run X --verbose");
	EXPECT_EQ(o.exitCode, 2);
	EXPECT_NE(o.err.find("ostrelan: unknown option --verbose\n"), std::string::npos) << o.err;
	EXPECT_NE(o.err.find("usage: ostrelan info"), std::string::npos);
	EXPECT_TRUE(o.out.empty());
	const Outcome help = runApp("help");
	EXPECT_EQ(help.exitCode, 0);
	EXPECT_EQ(help.out, Ostrelan::App::usage());
}

// The window's --open with an id of no catalogue entry is a bad argument: the program says so and ends with
// exit code 2 before its window shows (with --screenshot, a window that showed would end with 0).
TEST(OstrelanGuiArguments, OpenOfAnUnknownIdExitsWithCodeTwo)
{
	const std::string gui = std::string(OSTRELAN_BINARY_DIR) + "/bin/ostrelan-gui";
	if (!std::filesystem::exists(gui))
		GTEST_SKIP() << "build the target ostrelan-gui";
	const std::string stem = testing::TempDir() + "/ostrelan-gui-open-" + std::to_string(::getpid());
	const Outcome o = runShell("timeout 300 " + gui + " -platform offscreen --open NoSuchEntry --screenshot " + stem + ".png", stem);
	EXPECT_EQ(o.exitCode, 2) << o.err;
	EXPECT_NE(o.err.find("ostrelan-gui: no catalogue entry \"NoSuchEntry\""), std::string::npos) << o.err;
	EXPECT_FALSE(std::filesystem::exists(stem + ".png"));
	std::filesystem::remove(stem + ".png");
}
