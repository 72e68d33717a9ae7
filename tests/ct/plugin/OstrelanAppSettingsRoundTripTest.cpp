// The files the program writes read back: for every catalogue algorithm, the settings file that
// `--write-settings` writes is taken by `run --settings` alone (which writes the same file again), by
// `describe --settings`, and as a later step of a chain; with its yes/no values written as the words a
// person uses (yes, on, no, off), also those of the blocks a setting brings (a solver's). And a range that
// follows the inputs (a subset size up to the number of frames) is not held against the stand-ins that
// `describe` and a chain's check ahead work on, only against the real inputs, before the step runs.

#include "tests/ct/plugin/AppTestUtils.h"

#include "app/Catalogue.h"
#include "app/CommandLine.h"
#include "app/ExitCode.h"
#include "app/Settings.h"

#include "host/core/Filesystem.h"
#include "host/core/LogConsoleHold.h"
#include "host/core/ParameterDescription.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/file/OstrelanFile.h"
#include "host/lib/Algorithm.h"
#include "host/lib/AlgorithmFactory.h"
#include "host/lib/DataList.h"
#include "host/lib/FactoryRegistry.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::AppTest;

namespace
{
	/// One row of the round trip: a catalogue id and the settings given before the file is written (a
	/// solver, whose block the file then holds).
	struct RoundTripRow
	{
		std::string id;
		std::string lead;
	};

	/// Every yes/no value of a settings tree in the words a person writes: "1" as yes or on, "0" as no or
	/// off, taking turns. The keys are those the description of the algorithm's settings calls yes/no.
	void writeYesNoAsWords(Properties& tree, const std::vector<ParameterDescription>& described)
	{
		int turn = 0;
		for (const ParameterDescription& d : described)
		{
			if (d.type != "yes/no" || !tree.contains(d.key))
				continue;
			std::string stored;
			tree.param(d.key, stored);
			const bool yes = isTrue(normalisedSettingWord(stored));
			tree.setParam(d.key, std::string(yes ? (turn % 2 ? "on" : "yes") : (turn % 2 ? "off" : "No")));
			++turn;
		}
	}

	class OstrelanAppSettingsRoundTrip : public FolderTest
	{
	protected:

		/// The stand-in inputs of the first kind the algorithm accepts, saved as a native file: " --in FILE",
		/// or nothing for an algorithm that takes no inputs.
		std::string inputsFor(const AlgorithmFactory::Descriptor& descriptor, const std::vector<App::SampleInputs>& samples)
		{
			for (size_t i = 0; i < samples.size(); ++i)
			{
				const std::vector<Data*> data = samples[i].data();
				if (!descriptor.test(DataList(data)))
					continue;
				if (data.empty())
					return "";
				// A mesh has no native-file form: such an algorithm is made on the stand-ins.
				const std::string file = path("sample" + std::to_string(i) + ".ost");
				if (!std::filesystem::exists(file) && !OstrelanFile(file).save(std::vector<const Data*>(data.begin(), data.end())))
					return "";
				return " --in " + file;
			}
			ADD_FAILURE() << descriptor.id << ": no stand-in input fits";
			return "";
		}
	};
}

TEST_F(OstrelanAppSettingsRoundTrip, EveryWrittenSettingsFileReadsBack)
{
	CT::PluginTest::ensurePlugin();
	const ScopedHostAlgorithms hostAlgorithms;
	const LogConsoleHold quiet;
	const std::vector<App::SampleInputs> samples = App::sampleInputs();

	std::vector<RoundTripRow> rows;
	for (const AlgorithmFactory* factory : FactoryRegistry::get().algorithmFactories())
		for (const AlgorithmFactory::Descriptor& descriptor : factory->algorithmDescriptors())
			rows.push_back({descriptor.id, ""});
	// The matrix input/output loads the file its "path" names: without one it cannot run on any input, and a
	// chain's check ahead refuses it.
	for (RoundTripRow& row : rows)
		if (row.id == "CT.ProjectionMatrixIoAlgorithm")
			row.lead = " path=" + path("matrices.txt");
	// A solver brings a block with yes/no settings (cropFan); the ordered-subset solvers also a subset size
	// whose range follows the number of frames.
	for (const char* solver : {"FDK", "SART", "SQS", "MLEM"})
		rows.push_back({"CT.Reconstruction", std::string(" problem=LeastSquaresProblem solver=") + solver});
	ASSERT_GE(rows.size(), 26u);

	std::vector<std::string> failures;
	const auto expect = [&failures](bool ok, const std::string& what, const Outcome& o) {
		if (!ok)
			failures.push_back(what + ": exit " + std::to_string(o.exitCode) + "\n" + o.err);
	};
	for (const RoundTripRow& row : rows)
	{
		SCOPED_TRACE(row.id + row.lead);
		const AlgorithmFactory::Descriptor* descriptor = App::findDescriptor(row.id);
		ASSERT_NE(descriptor, nullptr);
		const std::string in = inputsFor(*descriptor, samples);
		const std::string name = row.id + row.lead;
		const std::string written = path("written.xml"), again = path("again.xml");
		std::filesystem::remove(written);
		std::filesystem::remove(again);

		const Outcome w = runHere("run " + row.id + row.lead + in + " --write-settings " + written);
		expect(w.exitCode == 0, name + " --write-settings", w);
		if (w.exitCode != 0)
			continue;

		// Alone: the same file is written again.
		const Outcome r = runHere("run " + row.id + " --settings " + written + in + " --write-settings " + again);
		expect(r.exitCode == 0, name + " --settings (alone)", r);
		if (r.exitCode == 0 && readFile(again) != readFile(written))
			failures.push_back(name + ": the file read back is written differently");

		// In `describe`, on the stand-in inputs and on the real ones.
		const Outcome d = runHere("describe " + row.id + " --settings " + written);
		expect(d.exitCode == 0, name + " describe --settings", d);
		if (!in.empty())
		{
			const Outcome di = runHere("describe " + row.id + " --settings " + written + in);
			expect(di.exitCode == 0, name + " describe --settings --in", di);
		}

		// As a later step of a chain: its settings are checked on stand-ins before the first step; the first
		// step then stops at its missing input (exit 1), which it reaches only when the check passed.
		const Outcome c = runHere("run " + row.id + " --in " + path("missing.ost") + " --then " + row.id + " --settings " + written);
		expect(c.exitCode == 1 && c.err.find("\"" + path("missing.ost") + "\" does not exist") != std::string::npos,
			   name + " as a later step of a chain", c);

		// Yes/no values in words, wherever a yes/no setting appears (a solver's block too).
		std::unique_ptr<Properties> tree = PropertiesIO::loadFromXML(Filesystem::Path(written));
		ASSERT_TRUE(tree);
		std::unique_ptr<Algorithm> algorithm = descriptor->create(DataList(samples.front().data()));
		for (const App::SampleInputs& s : samples)
			if (!algorithm && descriptor->test(DataList(s.data())))
				algorithm = descriptor->create(DataList(s.data()));
		ASSERT_TRUE(algorithm);
		App::Step apply;
		apply.algorithm = row.id;
		apply.settingsFile = written;
		std::ostringstream applyErr;
		if (App::applySettings(*algorithm, row.id, apply, applyErr) != 0)
		{
			failures.push_back(name + ": the file does not apply on the stand-ins\n" + applyErr.str());
			continue;
		}
		Properties configuration;
		algorithm->configuration(&configuration);
		const std::vector<ParameterDescription> described = describeParameters(configuration, App::typedParameters(*algorithm));
		writeYesNoAsWords(*tree, described);
		const std::string words = path("words.xml");
		ASSERT_TRUE(PropertiesIO::saveToXML(*tree, Filesystem::Path(words)));
		std::filesystem::remove(again);
		const Outcome y = runHere("run " + row.id + " --settings " + words + in + " --write-settings " + again);
		expect(y.exitCode == 0, name + " --settings with yes/no words", y);
		if (y.exitCode == 0 && readFile(again) != readFile(written))
			failures.push_back(name + ": the file with yes/no words is not read as the values it names");
	}
	std::string list;
	for (const std::string& f : failures)
		list += "  " + f + "\n";
	EXPECT_TRUE(failures.empty()) << failures.size() << " failures over " << rows.size() << " rows:\n" << list;
}

// `describe` without inputs names a range end that follows the inputs instead of giving the stand-ins'
// three frames; on real inputs it gives their figure. A value the stand-ins would have refused is taken by
// `describe` and by a settings file written with it, nested in a decorator's reconstruction too.
TEST_F(OstrelanAppSettingsRoundTrip, ARangeThatFollowsTheInputsIsNotHeldAgainstStandIns)
{
	const std::vector<App::SampleInputs> samples = App::sampleInputs();
	std::string projections;
	for (const App::SampleInputs& s : samples)
		if (s.words == "one cone-beam projection set")
		{
			const std::vector<Data*> data = s.data();
			projections = path("projections.ost");
			ASSERT_TRUE(OstrelanFile(projections).save(std::vector<const Data*>(data.begin(), data.end())));
		}
	ASSERT_FALSE(projections.empty());

	const std::string sart = "Reconstruction problem=LeastSquaresProblem solver=SART";
	const Outcome standIns = runHere("describe " + sart + " subsetSize=12");
	EXPECT_EQ(standIns.exitCode, 0) << standIns.err;
	EXPECT_NE(standIns.out.find("    subsetSize: number, value \"12\", default \"10\", range 1 to the number of frames (depends on the inputs), label"),
			  std::string::npos)
		<< standIns.out;
	const Outcome real = runHere("describe " + sart + " subsetSize=10 --in " + projections);
	EXPECT_EQ(real.exitCode, 0) << real.err;
	EXPECT_NE(real.out.find("    subsetSize: number, value \"10\", default \"10\", range 1 to 3 (the number of frames), label"), std::string::npos)
		<< real.out;
	// On the real three frames four is beyond the range: refused there, before anything runs. The default
	// (ten) is the algorithm's own value for any inputs and runs as one subset of the three.
	const Outcome beyond = runHere("run " + sart + " subsetSize=4 maxIterations=1 --in " + projections + " --out " + path("x.ost"));
	EXPECT_EQ(beyond.exitCode, 2) << beyond.err;
	EXPECT_NE(beyond.err.find("setting \"subsetSize\": \"4\" lies outside the setting's range 1 to 3 (the number of frames)"), std::string::npos)
		<< beyond.err;
	EXPECT_EQ(beyond.out.find("running"), std::string::npos) << beyond.out;
	EXPECT_FALSE(std::filesystem::exists(path("x.ost")));
	// Still no value below the fixed end.
	const Outcome zero = runHere("describe " + sart + " subsetSize=0");
	EXPECT_EQ(zero.exitCode, 2) << zero.err;
	EXPECT_NE(zero.err.find("\"0\" lies outside the setting's range 1 to the number of frames (depends on the inputs)"), std::string::npos)
		<< zero.err;

	// The decorators' nested reconstruction: the value describe shows is taken back on the command line.
	for (const std::string id : {"BeamHardeningCompensation", "MetalArtifactReduction", "GeometrySelfCalibration",
								 "AutoFocusMotionCompensationAlgorithm"})
	{
		SCOPED_TRACE(id);
		const Outcome shown = runHere("describe " + id + " reconAlgorithm/solver=SART");
		ASSERT_EQ(shown.exitCode, 0) << shown.err;
		const size_t at = shown.out.find("reconAlgorithm/subsetSize: number, value \"");
		ASSERT_NE(at, std::string::npos) << shown.out;
		const size_t from = shown.out.find('"', at) + 1;
		const std::string value = shown.out.substr(from, shown.out.find('"', from) - from);
		EXPECT_EQ(value, "100");
		const Outcome restated = runHere("describe " + id + " reconAlgorithm/solver=SART reconAlgorithm/subsetSize=" + value);
		EXPECT_EQ(restated.exitCode, 0) << restated.err;
	}
}

// A chain's later step is checked on the stand-ins before the first step computes without the range its
// real inputs set, and on the real output of the step before it before it runs: a subset size of ten (the
// default a written settings file holds) reconstructs the twelve simulated frames; thirteen is refused once
// the frames exist, before the reconstruction starts and without an output file.
TEST_F(OstrelanAppSettingsRoundTrip, AChainsLaterStepIsCheckedOnTheRealOutputBeforeItRuns)
{
	const Outcome w = runHere("run Reconstruction problem=LeastSquaresProblem solver=SART --write-settings " + path("sart.xml"));
	ASSERT_EQ(w.exitCode, 0) << w.err;
	const std::string simulate = "run SheppLogan dim=8 extent=8 type=float --then ConeBeamSimulation frames=12 width=16 height=16 "
								 "--then Reconstruction --settings " + path("sart.xml") +
								 " maxIterations=1 VolumeDescriptor/width=8 VolumeDescriptor/height=8 VolumeDescriptor/slices=8 ";

	const Outcome runs = runHere(simulate + "subsetSize=10 --out " + path("volume.ost"));
	EXPECT_EQ(runs.exitCode, 0) << runs.err;
	EXPECT_NE(runs.out.find("running CT.Reconstruction"), std::string::npos) << runs.out;
	EXPECT_TRUE(std::filesystem::exists(path("volume.ost")));

	const Outcome beyond = runHere(simulate + "subsetSize=13 --out " + path("beyond.ost"));
	EXPECT_EQ(beyond.exitCode, 2) << beyond.err;
	EXPECT_NE(beyond.err.find("setting \"subsetSize\": \"13\" lies outside the setting's range 1 to 12 (the number of frames)"),
			  std::string::npos)
		<< beyond.err;
	EXPECT_NE(beyond.out.find("running CT.ConeBeamSimulation"), std::string::npos) << beyond.out;
	EXPECT_EQ(beyond.out.find("running CT.Reconstruction"), std::string::npos) << beyond.out;
	EXPECT_FALSE(std::filesystem::exists(path("beyond.ost")));
}
