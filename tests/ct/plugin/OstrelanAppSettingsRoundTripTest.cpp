// The files the program writes read back: for every catalogue algorithm, the settings file that
// `--write-settings` writes is taken by `run --settings` alone (which writes the same file again), by
// `describe --settings`, and as a later step of a chain; with its yes/no values written as the words a
// person uses (yes, on, no, off), also those of the blocks a setting brings (a solver's). And a range that
// follows the inputs (a subset size up to the number of frames) is not held against the stand-ins that
// `describe` and a chain's check ahead work on, only against the real inputs, before the step runs. Two
// settings where one bounds the other decide alike in either order, and a file written without inputs reads
// back on real ones.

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
#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"

#include "host/file/OstrelanFile.h"
#include "host/lib/Algorithm.h"
#include "host/lib/AlgorithmFactory.h"
#include "host/lib/DataList.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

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

	/// Five cone-beam frames of 8 x 8 pixels whose geometry is set, as a scanner's are: more frames than the
	/// stand-ins' three and none of their blank geometry.
	std::unique_ptr<SharedImageSet> scannedFrames()
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int i = 0; i < 5; ++i)
			set->add(std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::Float, 8, 8))));
		CT::Utils::makeConeBeamData(*set);
		Properties geometry;
		geometry.setParam("sourceDetDistance", 1200.0);
		geometry.setParam("sourcePatDistance", 700.0);
		geometry.setParam("detSizeX", 40.0);
		geometry.setParam("detSizeY", 40.0);
		geometry.setParam("angleRange", 360.0);
		CT::ConeBeamMetadata::get(*set).geometry().configure(&geometry);
		return set;
	}

	class OstrelanAppSettingsRoundTrip : public FolderTest
	{
	protected:
		/// The inputs of the first stand-in kind the algorithm accepts, with every cone-beam set in it replaced by
		/// `scannedFrames`, saved as a native file: " --in FILE", or nothing when the kind holds no data or
		/// the algorithm does not take the replaced kind.
		std::string scannedInputsFor(const AlgorithmFactory::Descriptor& descriptor, const std::vector<App::SampleInputs>& samples)
		{
			for (size_t i = 0; i < samples.size(); ++i)
			{
				const std::vector<Data*> data = samples[i].data();
				if (!descriptor.test(DataList(data)) || data.empty())
					continue;
				std::vector<std::unique_ptr<SharedImageSet>> made;
				std::vector<Data*> scanned;
				for (Data* d : data)
				{
					auto* set = dynamic_cast<SharedImageSet*>(d);
					if (set && CT::Utils::isConeBeamData(*set) && set->size() > 1)
					{
						made.push_back(scannedFrames());
						scanned.push_back(made.back().get());
					}
					else
						scanned.push_back(d);
				}
				if (made.empty() || !descriptor.test(DataList(scanned)))
					return "";
				const std::string file = path("scanned" + std::to_string(i) + ".ost");
				if (!std::filesystem::exists(file) && !OstrelanFile(file).save(std::vector<const Data*>(scanned.begin(), scanned.end())))
					return "";
				return " --in " + file;
			}
			return "";
		}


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
	EXPECT_NE(standIns.out.find("    subsetSize: integer, value \"12\", default \"10\", range 1 to the number of frames (depends on the inputs), label"),
			  std::string::npos)
		<< standIns.out;
	const Outcome real = runHere("describe " + sart + " subsetSize=10 --in " + projections);
	EXPECT_EQ(real.exitCode, 0) << real.err;
	EXPECT_NE(real.out.find("    subsetSize: integer, value \"10\", default \"10\", range 1 to 3 (the number of frames), label"), std::string::npos)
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

	// The decorators' nested reconstruction: the value describe shows is taken back on the command line. A
	// SART put in place of the decorators' FDK starts at its own default, not at the FDK's 100 frames a subset.
	for (const std::string id : {"BeamHardeningCompensation", "MetalArtifactReduction", "GeometrySelfCalibration",
								 "AutoFocusMotionCompensationAlgorithm"})
	{
		SCOPED_TRACE(id);
		const Outcome shown = runHere("describe " + id + " reconAlgorithm/solver=SART");
		ASSERT_EQ(shown.exitCode, 0) << shown.err;
		const size_t at = shown.out.find("reconAlgorithm/subsetSize: integer, value \"");
		ASSERT_NE(at, std::string::npos) << shown.out;
		const size_t from = shown.out.find('"', at) + 1;
		const std::string value = shown.out.substr(from, shown.out.find('"', from) - from);
		EXPECT_EQ(value, "10");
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

// Two settings where one bounds the other are taken or refused alike in either order: each end of the range
// the bounding setting leaves is taken and written to a file that reads back, a value beyond it is refused
// before the step starts. Given in the order that narrows the range after the value was checked, the value
// once passed unchecked into the run and into a file that did not read back; given in the order that widens
// it, a value at the new end was refused at once.
TEST_F(OstrelanAppSettingsRoundTrip, EveryOrderOfTwoSettingsWhereOneBoundsTheOtherDecidesAlike)
{
	// Twelve cone-beam frames: the subset size ends at twelve on them.
	auto frames = std::make_unique<SharedImageSet>();
	for (int i = 0; i < 12; ++i)
		frames->add(std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::Float, 8, 8))));
	CT::Utils::makeConeBeamData(*frames);
	const std::string projections = path("projections.ost");
	ASSERT_TRUE(OstrelanFile(projections).save({frames.get()}));
	std::string shots;
	for (const App::SampleInputs& s : App::sampleInputs())
		if (s.words == "a cone-beam projection set and a CT volume")
		{
			const std::vector<Data*> data = s.data();
			ASSERT_EQ(data.size(), 2u);
			ASSERT_TRUE(OstrelanFile(path("shots.ost")).save({data[0]}));
			ASSERT_TRUE(OstrelanFile(path("volume.ost")).save({data[1]}));
			shots = path("shots.ost") + " --in " + path("volume.ost");
		}
	ASSERT_FALSE(shots.empty());

	// What `describe` shows on the frames lies in the range it shows, and restating it is taken.
	for (const std::string id : {"BeamHardeningCompensation", "MetalArtifactReduction", "AutoFocusMotionCompensationAlgorithm"})
	{
		const Outcome shown = runHere("describe " + id + " reconAlgorithm/solver=SART --in " + projections);
		EXPECT_NE(shown.out.find("reconAlgorithm/subsetSize: integer, value \"10\", default \"10\", range 1 to 12 (the number of frames)"),
				  std::string::npos)
			<< id << "\n" << shown.out << shown.err;
		const Outcome restated = runHere("describe " + id + " reconAlgorithm/solver=SART reconAlgorithm/subsetSize=10 --in " + projections);
		EXPECT_EQ(restated.exitCode, 0) << id << "\n" << restated.err;
	}

	struct Pair
	{
		std::string id;
		std::string in;
		std::string lead;	  ///< settings before the pair
		std::string bounding; ///< key=value that sets the range
		std::string key;	  ///< the bounded setting
		std::vector<std::string> taken, refused;
	};
	const std::vector<Pair> pairs = {
		{"XRay2D3DRegistration", shots, "", "numResolutionLevels=5", "currentResolutionLevel", {"0", "4"}, {"-1", "5"}},
		{"XRay2D3DRegistration", shots, "", "numResolutionLevels=1", "currentResolutionLevel", {"0"}, {"1", "2"}},
		{"Reconstruction", projections, "problem=LeastSquaresProblem ", "solver=SART", "subsetSize", {"1", "12"}, {"0", "13", "-1"}},
		{"BeamHardeningCompensation", projections, "", "reconAlgorithm/solver=SART", "reconAlgorithm/subsetSize", {"1", "12"}, {"0", "13", "-1"}},
		{"BeamHardeningCompensation", projections, "", "reconAlgorithm/solver=MLEM", "reconAlgorithm/subsetSize", {"1", "12"}, {"0", "13"}},
		{"BeamHardeningCompensation", projections, "", "mode=DualMaterial", "N", {"2"}, {"1", "3", "5", "1000"}},
		{"BeamHardeningCompensation", projections, "useThirdOrder=yes ", "mode=DualMaterial", "N", {"3"}, {"2", "4"}},
		{"BeamHardeningCompensation", projections, "", "mode=SingleMaterial", "N", {"4", "6"}, {"3", "5", "7"}},
	};
	std::vector<std::string> failures;
	int cases = 0;
	for (const Pair& p : pairs)
		for (const bool boundFirst : {true, false})
			for (const bool take : {true, false})
				for (const std::string& value : take ? p.taken : p.refused)
				{
					++cases;
					const std::string given = p.key + "=" + value;
					const std::string settings = p.lead + (boundFirst ? p.bounding + " " + given : given + " " + p.bounding);
					const std::string name = p.id + " " + settings;
					const std::string written = path("pair.xml"), out = path("pair.ost");
					std::filesystem::remove(written);
					if (take)
					{
						const Outcome w = runHere("run " + p.id + " " + settings + " --in " + p.in + " --write-settings " + written);
						const std::string text = readFile(written);
						const std::string leaf = p.key.substr(p.key.rfind('/') + 1);
						if (w.exitCode != 0 || text.find("name=\"" + leaf + "\"") == std::string::npos)
						{
							failures.push_back(name + ": not taken (exit " + std::to_string(w.exitCode) + ")\n" + w.err);
							continue;
						}
						// The file holds the value and reads back on the same inputs.
						const Outcome r = runHere("run " + p.id + " --settings " + written + " --in " + p.in + " --write-settings " + path("again.xml"));
						if (r.exitCode != 0 || readFile(path("again.xml")) != text)
							failures.push_back(name + ": the file written does not read back (exit " + std::to_string(r.exitCode) + ")\n" + r.err);
						continue;
					}
					std::filesystem::remove(out);
					const Outcome o = runHere("run " + p.id + " " + settings + " --in " + p.in + " --out " + out);
					if (o.exitCode != 2 || o.err.find("setting \"" + p.key + "\"") == std::string::npos ||
						o.out.find("running") != std::string::npos || std::filesystem::exists(out))
						failures.push_back(name + ": not refused before the step (exit " + std::to_string(o.exitCode) + ")\n" + o.out + o.err);
				}
	std::string list;
	for (const std::string& f : failures)
		list += "  " + f + "\n";
	EXPECT_TRUE(failures.empty()) << failures.size() << " of " << cases << " cases decided wrongly:\n" << list;
}

// A settings file written without inputs, on stand-ins, reads back on inputs of the user's: five frames with a
// set geometry rather than the stand-ins' three with a blank one. Values that follow the inputs (a geometry, an
// X-ray registration's blocks of its shots) are not written from stand-ins: such blocks are left out, and an
// algorithm whose settings are its inputs' (the geometry editor) asks for them instead of writing a detector
// 0 mm wide. And a file written on five shots is checked on the five real shots, not held against the
// stand-ins' three, in a chain's check ahead and in `describe`.
TEST_F(OstrelanAppSettingsRoundTrip, AFileWrittenWithoutInputsReadsBackOnRealOnes)
{
	CT::PluginTest::ensurePlugin();
	const ScopedHostAlgorithms hostAlgorithms;
	const LogConsoleHold quiet;
	const std::vector<App::SampleInputs> samples = App::sampleInputs();

	std::vector<std::string> failures;
	int rows = 0, refused = 0;
	for (const AlgorithmFactory* factory : FactoryRegistry::get().algorithmFactories())
		for (const AlgorithmFactory::Descriptor& descriptor : factory->algorithmDescriptors())
		{
			const std::string in = scannedInputsFor(descriptor, samples);
			if (in.empty())
				continue;
			++rows;
			const std::string written = path("standins.xml");
			std::filesystem::remove(written);
			const Outcome w = runHere("run " + descriptor.id + " --write-settings " + written);
			if (w.exitCode == 2 && w.err.find("write the file with its inputs: --in FILE") != std::string::npos &&
				!std::filesystem::exists(written))
			{
				++refused;
				// Written with the inputs, the file reads back on them.
				const Outcome wi = runHere("run " + descriptor.id + in + " --write-settings " + written);
				const Outcome ri = runHere("run " + descriptor.id + " --settings " + written + in + " --write-settings " + path("again.xml"));
				if (wi.exitCode != 0 || ri.exitCode != 0)
					failures.push_back(descriptor.id + ": written with inputs, the file does not read back on them\n" + wi.err + ri.err);
				continue;
			}
			if (w.exitCode != 0)
			{
				failures.push_back(descriptor.id + ": not written without inputs (exit " + std::to_string(w.exitCode) + ")\n" + w.err);
				continue;
			}
			const Outcome r = runHere("run " + descriptor.id + " --settings " + written + in + " --write-settings " + path("again.xml"));
			if (r.exitCode != 0)
				failures.push_back(descriptor.id + ": written without inputs, not read with them (exit " + std::to_string(r.exitCode) + ")\n" + r.err);
		}
	std::string list;
	for (const std::string& f : failures)
		list += "  " + f + "\n";
	EXPECT_TRUE(failures.empty()) << failures.size() << " of " << rows << " rows failed:\n" << list;
	EXPECT_GE(rows, 10);
	EXPECT_EQ(refused, 1) << "only the geometry editor's settings are its inputs'";

	// An X-ray registration's file written on five shots: taken by `describe` and by a chain's check ahead on
	// the stand-ins; its shots are checked on the real five, where it reads back.
	auto shots = scannedFrames();
	ASSERT_TRUE(OstrelanFile(path("shots.ost")).save({shots.get()}));
	std::string volume;
	for (const App::SampleInputs& s : samples)
		if (s.words == "one CT volume")
		{
			const std::vector<Data*> data = s.data();
			volume = path("volume.ost");
			ASSERT_TRUE(OstrelanFile(volume).save({data[0]}));
		}
	const std::string in = " --in " + path("shots.ost") + " --in " + volume;
	const std::string five = path("five.xml");
	const Outcome w = runHere("run XRay2D3DRegistration" + in + " --write-settings " + five);
	ASSERT_EQ(w.exitCode, 0) << w.err;
	ASSERT_NE(readFile(five).find("\"Shot4\""), std::string::npos);
	const Outcome r = runHere("run XRay2D3DRegistration --settings " + five + in + " --write-settings " + path("again.xml"));
	EXPECT_EQ(r.exitCode, 0) << r.err;
	EXPECT_EQ(readFile(path("again.xml")), readFile(five));
	const Outcome d = runHere("describe XRay2D3DRegistration --settings " + five);
	EXPECT_EQ(d.exitCode, 0) << d.err;
	const Outcome c = runHere("run XRay2D3DRegistration --in " + path("missing.ost") + " --then XRay2D3DRegistration --settings " + five);
	EXPECT_EQ(c.exitCode, 1) << c.err;
	EXPECT_NE(c.err.find("\"" + path("missing.ost") + "\" does not exist"), std::string::npos) << c.err;
}
