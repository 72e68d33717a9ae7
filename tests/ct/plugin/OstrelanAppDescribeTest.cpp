// The command-line host as a user meets it: what the plug-in offers (`info`), what an algorithm takes
// (`describe`, `run --help`), enumerations by name, settings files written and read back, and settings
// that the algorithm refuses stopping the run before anything is computed.

#include "tests/ct/plugin/AppTestUtils.h"

#include "app/CommandLine.h"
#include "app/Describe.h"

#include "ct/reconstruction/frontend/ReconstructionAlgorithm.h"
#include "ct/simulation/ConeBeamSimulation.h"
#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/data/ConeBeamTestSets.h"
#include "tests/ct/simulation/SimulationTestUtils.h"

#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/dicom/DicomSeriesLoader.h"
#include "host/file/OstrelanFile.h"
#include "host/lib/AlgorithmFactory.h"
#include "host/lib/DataList.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/ml/MachineLearningModelAlgorithm.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::AppTest;

namespace
{
	class OstrelanAppDescribe : public ProgramTest
	{
	protected:

		/// The keys `describe` lists: the lines "    key: type, ..." under "settings:".
		static std::set<std::string> describedKeys(const std::string& text)
		{
			std::set<std::string> keys;
			std::istringstream in(text);
			std::string line;
			while (std::getline(in, line))
				if (line.rfind("    ", 0) == 0 && line.rfind("      ", 0) != 0)
					keys.insert(line.substr(4, line.find(": ") - 4));
			return keys;
		}

		/// Every key of a configuration tree, "block/key" for nested blocks.
		static void collect(const Properties& tree, const std::string& prefix, std::set<std::string>& keys)
		{
			for (const std::string& k : tree.paramNames())
				keys.insert(prefix + k);
			for (const Properties* block : tree.subPropertiesAll())
				collect(*block, prefix + block->name() + "/", keys);
		}

		static std::unique_ptr<SharedImageSet> volume(int n)
		{
			auto set = std::make_unique<SharedImageSet>(MemImage::create(ImageDescriptor(PixelType::Float, n, n, n)));
			set->setModality(Data::CT);
			return set;
		}
	};
}

TEST_F(OstrelanAppDescribe, InfoNamesEveryRegistryWithItsEntries)
{
	const Outcome& o = infoOutcome();
	ASSERT_EQ(o.exitCode, 0) << o.err;
	// The registries' entries as the plug-in registers them.
	for (const char* expected :
		 {"  optimization problems: 3 entries\n", "    LeastSquaresProblem\n", "    StatisticallyWeightedLeastSquaresProblem\n",
		  "    LeastSquaresIsotropicTV\n", "  solvers: 6 entries\n", "    FDK\n", "    SART\n", "    MLEM\n", "    CG\n",
		  "    SQS\n", "    GeneralizedBackprojection\n", "  functionals: ", "  event handlers: ",
		  "  geometry generators: 5 entries\n", "  linear operators: 1 entry\n"})
		EXPECT_NE(o.out.find(expected), std::string::npos) << expected << "\nin:\n" << o.out;
}

// `describe` lists exactly the keys that the algorithm's configuration writes, so that a new setting
// cannot be left out, and names the enumerations. The first description comes from the host's process,
// the others from the same commands run here.
TEST_F(OstrelanAppDescribe, DescribeListsEveryKeyOfTheConfiguration)
{
	CT::PluginTest::ensurePlugin();
	{
		auto v = volume(4);
		CT::ConeBeamSimulation simulation(*v->get(0), nullptr);
		Properties tree;
		simulation.configuration(&tree);
		std::set<std::string> expected;
		collect(tree, "", expected);

		const Outcome o = run("describe ConeBeamSimulation");
		ASSERT_EQ(o.exitCode, 0) << o.err;
		EXPECT_EQ(describedKeys(o.out), expected) << o.out;
		for (const char* line : {"CT.ConeBeamSimulation\n", "  name: Cone-beam Simulation\n",
								 "  menu path: CT > Cone-beam Simulation\n",
								 "  inputs: one CT volume; or a cone-beam projection set and a CT volume\n",
								 "    geometryPreset: choice, value HalfScan, default HalfScan\n",
								 "      allowed: None (-1), HalfScan (0), FullScan (1), ShortScan (2), SingleShot (3), "
								 "BiplanarShot (4), Eos (5), CArm (6), CardiovascularCArm (7)\n",
								 "    projType: choice, value PhotonCount, default PhotonCount\n",
								 "    dataType: pixel type, value Float, default Float\n", "Float (5126)",
								 "    frames: integer, value \"0\", default \"0\", range 0 to -\n"})
			EXPECT_NE(o.out.find(line), std::string::npos) << line << "\nin:\n" << o.out;
		// `run <id> --help` is the same description.
		EXPECT_EQ(runHere("run ConeBeamSimulation --help").out, o.out);
	}
	{
		// The front end with a problem and a solver chosen: their blocks and the solver's event handlers.
		auto projections = CT::TestSets::makeProjections(3, 8, 8);
		CT::ReconstructionAlgorithm front(*projections, nullptr);
		Properties choice;
		front.configuration(&choice);
		choice.setParam("problem", std::string("LeastSquaresProblem"));
		front.configure(&choice);
		front.configuration(&choice);
		choice.setParam("solver", std::string("SART"));
		front.configure(&choice);
		Properties tree;
		front.configuration(&tree);
		ASSERT_EQ(tree.subPropertiesAll("OptimizationProblem").size(), 1u);
		std::set<std::string> expected;
		collect(tree, "", expected);

		const Outcome o = runHere("describe Reconstruction problem=leastsquaresproblem solver=sart");
		ASSERT_EQ(o.exitCode, 0) << o.err;
		EXPECT_EQ(describedKeys(o.out), expected) << o.out;
		// The solver's whole-number settings are integers in its block too (before, "number": they took 2.5 in
		// the check and the solver then refused it without a reason).
		for (const char* line : {"    solver: choice, value SART, default none, label \"Solver\"\n",
								 "      allowed: FDK, MLEM, CG, SART, SQS, none\n", "    VolumeDescriptor/type: pixel type",
								 "    subsetSize: integer, ", "    maxIterations: integer, value \"5\", default \"5\", range 0 to -\n"})
			EXPECT_NE(o.out.find(line), std::string::npos) << line << "\nin:\n" << o.out;
		const Outcome three = runHere("describe Reconstruction problem=leastsquaresproblem solver=sart maxIterations=3");
		ASSERT_EQ(three.exitCode, 0) << three.err;
		EXPECT_NE(three.out.find("    maxIterations: integer, value \"3\""), std::string::npos) << three.out;
	}
}

// Every algorithm of the catalogue describes itself, on stand-in inputs of a kind it accepts, without a
// word about those stand-ins on the error stream: a help command prints no errors. The describe path
// runs here, in this process, for the whole catalogue (the process itself is checked above).
TEST(OstrelanAppDescribeInProcess, EveryCatalogueAlgorithmDescribesItselfWithoutErrors)
{
	CT::PluginTest::ensurePlugin();
	// The host's own algorithms, registered as the command-line host registers them, for this test only.
	const ScopedHostAlgorithms hostAlgorithms;
	std::vector<std::string> ids{"Dicom.DicomSeriesLoader", "ML.MachineLearningModel"};
	for (const AlgorithmFactory* factory : FactoryRegistry::get().algorithmFactories())
		for (const AlgorithmFactory::Descriptor& d : factory->algorithmDescriptors())
			if (d.id.rfind("CT.", 0) == 0)
				ids.push_back(d.id);
	ASSERT_GE(ids.size(), 19u);

	// The log writes to the console as in the command-line host, and whatever reaches it is caught.
	Log::setConsoleOutput(true);
	struct Quiet
	{
		~Quiet() { Log::setConsoleOutput(false); }
	} quiet;
	for (const std::string& id : ids)
	{
		SCOPED_TRACE(id);
		const App::ParseResult parsed = App::parseCommandLine({"describe", id});
		ASSERT_TRUE(parsed.command.has_value()) << parsed.error;
		std::ostringstream out, err;
		testing::internal::CaptureStderr();
		const int code = App::runDescribe(*parsed.command, out, err);
		const std::string console = testing::internal::GetCapturedStderr();
		EXPECT_EQ(code, 0) << err.str();
		EXPECT_EQ(err.str(), "");
		EXPECT_EQ(console.find("[ERROR]"), std::string::npos) << console;
		EXPECT_EQ(out.str().rfind(id + "\n  name: ", 0), 0u) << out.str();
		EXPECT_NE(out.str().find("\n  menu path: "), std::string::npos) << out.str();
		EXPECT_NE(out.str().find("\n  inputs: "), std::string::npos) << out.str();
		EXPECT_NE(out.str().find("\n  settings: "), std::string::npos) << out.str();
	}
	std::ostringstream out, err;
	EXPECT_EQ(App::runDescribe(*App::parseCommandLine({"describe", "NoSuchAlgorithm"}).command, out, err), 1);
	EXPECT_NE(err.str().find("unknown algorithm id \"NoSuchAlgorithm\""), std::string::npos) << err.str();
}

// A setting's own words on what it does and where it fails are printed under it: the self-calibration's
// mode names each score's limit, the reference-volume modes included, which these stand-in inputs do not
// offer.
TEST(OstrelanAppDescribeInProcess, ASettingsDescriptionIsPrintedUnderIt)
{
	CT::PluginTest::ensurePlugin();
	std::ostringstream out, err;
	ASSERT_EQ(App::runDescribe(*App::parseCommandLine({"describe", "CT.GeometrySelfCalibration"}).command, out, err), 0) << err.str();
	const std::string text = out.str();
	const size_t mode = text.find("\n    mode: choice");
	ASSERT_NE(mode, std::string::npos) << text;
	// The lines under the setting, its allowed names left out, joined.
	std::istringstream lines(text.substr(mode + 1));
	std::string line, about;
	std::getline(lines, line);
	while (std::getline(lines, line) && line.rfind("      ", 0) == 0)
		if (line.rfind("      allowed: ", 0) != 0)
			about += line.substr(6) + " ";
	for (const char* words : {"Residual2D", "LocalNCC2D", "Sharpness3D", "IsotropicTotalVariation", "LocalNCC3D", "Residual3D",
							  "peak away from the true geometry", "1.75 times the pixels at the centre of rotation", "warns"})
		EXPECT_NE(about.find(words), std::string::npos) << words << "\nin:\n" << text;
	// A setting without a description prints none.
	const size_t debug = text.find("\n    debugMode: ");
	ASSERT_NE(debug, std::string::npos) << text;
	const size_t next = text.find('\n', debug + 1);
	EXPECT_NE(text.compare(next, 7, "\n      "), 0) << text;
}

// The last case also checks how the process ends on a setting the algorithm refuses.
TEST_F(OstrelanAppDescribe, EnumerationsByNameGiveTheSameFileAsByCode)
{
	const Outcome byName = runHere("run SheppLogan dim=8 extent=8 type=float smooth=0 --out " + path("name.ost"));
	ASSERT_EQ(byName.exitCode, 0) << byName.err;
	const Outcome byCode = runHere("run SheppLogan dim=8 extent=8 type=5126 smooth=0 --out " + path("code.ost"));
	ASSERT_EQ(byCode.exitCode, 0) << byCode.err;
	EXPECT_EQ(readFile(path("name.ost")), readFile(path("code.ost")));
	const Outcome other = runHere("run SheppLogan dim=8 extent=8 type=ubyte smooth=0 --out " + path("ubyte.ost"));
	ASSERT_EQ(other.exitCode, 0) << other.err;
	EXPECT_NE(readFile(path("ubyte.ost")), readFile(path("code.ost")));

	const Outcome typo = run("run SheppLogan dim=8 type=flaot --out " + path("typo.ost"));
	EXPECT_EQ(typo.exitCode, 2);
	EXPECT_NE(typo.err.find("setting \"type\": \"flaot\" is not one of the allowed values: UByte (5121), UShort (5123), Float (5126)"),
			  std::string::npos)
		<< typo.err;
	EXPECT_FALSE(std::filesystem::exists(path("typo.ost")));
}

// The settings file that --write-settings writes holds the defaults: read back, it changes nothing.
TEST_F(OstrelanAppDescribe, WrittenSettingsReadBackToTheDefaults)
{
	ASSERT_TRUE(OstrelanFile(path("volume.ost")).save({volume(4).get()}));
	for (const std::string& id : std::initializer_list<std::string>{"SheppLogan", "ConeBeamSimulation", "Reconstruction"})
	{
		SCOPED_TRACE(id);
		const std::string in = id == "SheppLogan" ? "" : " --in " + path("volume.ost");
		const std::string first = path(id + ".xml"), second = path(id + "-again.xml");
		const Outcome w = runHere("run " + id + " --write-settings " + first);
		ASSERT_EQ(w.exitCode, 0) << w.err;
		EXPECT_NE(w.out.find("wrote the settings of CT." + id + " to " + first), std::string::npos) << w.out;
		const Outcome r = runHere("run " + id + " --settings " + first + " --write-settings " + second);
		ASSERT_EQ(r.exitCode, 0) << r.err;
		const std::string text = readFile(first);
		EXPECT_FALSE(text.empty());
		EXPECT_EQ(readFile(second), text);
	}
	// A settings file with an enumeration by name reads like one with its code.
	Properties named("SheppLogan");
	named.setParam("type", std::string("UByte"));
	named.setParam("dim", 8);
	ASSERT_TRUE(PropertiesIO::saveToXML(named, Filesystem::Path(path("named.xml"))));
	const Outcome n = runHere("run SheppLogan --settings " + path("named.xml") + " --write-settings " + path("named-out.xml"));
	ASSERT_EQ(n.exitCode, 0) << n.err;
	std::unique_ptr<Properties> written = PropertiesIO::loadFromXML(Filesystem::Path(path("named-out.xml")));
	ASSERT_TRUE(written);
	int type = 0;
	EXPECT_TRUE(written->param("type", type));
	EXPECT_EQ(type, 5121);
}

// A setting that sets others as it is applied (the simulation's geometry preset sets the frame size and
// count) leaves the values given beside it as given: a written settings file reads back to itself, and the
// order of key=value pairs does not matter.
TEST_F(OstrelanAppDescribe, SettingsGivenBesideAPresetAreKept)
{
	ASSERT_TRUE(OstrelanFile(path("volume.ost")).save({volume(4).get()}));
	const std::string run = "run ConeBeamSimulation --in " + path("volume.ost") + " ";
	const Outcome w = runHere(run + "geometryPreset=FullScan width=16 height=12 frames=7 --write-settings " + path("given.xml"));
	ASSERT_EQ(w.exitCode, 0) << w.err;
	const std::string given = readFile(path("given.xml"));
	for (const char* needle : {"\"width\"", "\"frames\""})
		EXPECT_NE(given.find(needle), std::string::npos) << needle;
	const Outcome r = runHere(run + "--settings " + path("given.xml") + " --write-settings " + path("read-back.xml"));
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_EQ(readFile(path("read-back.xml")), given);
	const Outcome o = runHere(run + "width=16 height=12 frames=7 geometryPreset=FullScan --write-settings " + path("preset-last.xml"));
	ASSERT_EQ(o.exitCode, 0) << o.err;
	EXPECT_EQ(readFile(path("preset-last.xml")), given);
}

// A preset given on the command line after a settings file sets the sizes the file gives: the run says
// which of the file's values it replaced, so they do not go without a word.
TEST_F(OstrelanAppDescribe, APresetAfterASettingsFileNamesTheValuesItReplaces)
{
	ASSERT_TRUE(OstrelanFile(path("volume.ost")).save({volume(4).get()}));
	const std::string run = "run ConeBeamSimulation --in " + path("volume.ost") + " ";
	ASSERT_EQ(runHere(run + "geometryPreset=FullScan width=64 height=48 frames=12 --write-settings " + path("file.xml")).exitCode, 0);
	const Outcome o = runHere(run + "--settings " + path("file.xml") + " geometryPreset=HalfScan --write-settings " + path("after.xml"));
	ASSERT_EQ(o.exitCode, 0) << o.err;
	const size_t note = o.err.find("note: the settings given after settings file \"" + path("file.xml") + "\" replaced its ");
	ASSERT_NE(note, std::string::npos) << o.err;
	for (const char* value : {"\"width\" (64 -> 512)", "\"height\" (48 -> 512)", "\"frames\" (12 -> 400)"})
		EXPECT_NE(o.err.find(value, note), std::string::npos) << value << "\n" << o.err;
	// Sizes given on the command line beside the preset are the user's own: nothing to note.
	const Outcome given = runHere(run + "--settings " + path("file.xml") + " geometryPreset=FullScan width=32 --write-settings " + path("same.xml"));
	ASSERT_EQ(given.exitCode, 0) << given.err;
	EXPECT_EQ(given.err.find("note:"), std::string::npos) << given.err;
}

// A motion the simulation cannot move the frames with is refused before anything is computed, naming the
// motion setting, instead of being dropped with an error while still frames are saved.
TEST_F(OstrelanAppDescribe, AMotionTheSimulationCannotApplyIsRefused)
{
	ASSERT_TRUE(OstrelanFile(path("volume.ost")).save({volume(4).get()}));
	const std::string run = "run ConeBeamSimulation --in " + path("volume.ost") + " width=8 height=8 frames=60 ";
	const struct
	{
		std::string settings;
		std::string key;
	} cases[] = {
		{"'motion/amp=0 10 3'", "motion/amp"},
		{"motion/par=7", "motion/par"},
		{"motion/par=-1", "motion/par"},
		{"'motion/pos=0 10 999'", "motion/pos"},
		{"'motion/pos=30 10 20'", "motion/pos"},
		{"'motion/pos=-5 10 20'", "motion/pos"},
		{"motionPreset=Ramp 'motion/pos=0 10 61'", "motion/pos"},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.settings);
		const Outcome o = runHere(run + c.settings + " --out " + path("moved.ost"));
		EXPECT_EQ(o.exitCode, 2) << o.err;
		EXPECT_NE(o.err.find("setting \"" + c.key + "\""), std::string::npos) << o.err;
		EXPECT_EQ(o.out.find("running "), std::string::npos) << o.out;
		EXPECT_FALSE(std::filesystem::exists(path("moved.ost")));
	}
	// The same motion in a settings file, and motions that fit: a pose parameter with its amplitude, and a
	// last position on the last frame.
	Properties settings("CT.ConeBeamSimulation");
	settings.setParam("frames", 60);
	settings.addSubProperties("motion")->setParam("pos", Eigen::Vector3i(0, 10, 999));
	ASSERT_TRUE(PropertiesIO::saveToXML(settings, Filesystem::Path(path("motion.xml"))));
	const Outcome file = runHere("run ConeBeamSimulation --in " + path("volume.ost") + " --settings " + path("motion.xml") + " --out " + path("moved.ost"));
	EXPECT_EQ(file.exitCode, 2) << file.err;
	EXPECT_NE(file.err.find("setting \"motion/pos\""), std::string::npos) << file.err;
	for (const std::string fits : {"motion/par=4 'motion/amp=0 10 3'", "motionPreset=Ramp 'motion/pos=0 10 60'"})
	{
		SCOPED_TRACE(fits);
		EXPECT_EQ(runHere(run + fits + " --write-settings " + path("fits.xml")).exitCode, 0);
	}
}

// The simulation's motion settings act on the command line whatever their order: a seed given after the
// motion preset, and the "motion" block that --write-settings writes. A preset given twice leaves the sizes
// given before it.
TEST_F(OstrelanAppDescribe, SimulationMotionSettingsActInAnyOrder)
{
	auto sphere = CT::SimulationTest::sphereVolume(16, 6.0);
	ASSERT_TRUE(OstrelanFile(path("sphere.ost")).save({sphere.get()}));
	const std::string run = "run ConeBeamSimulation --in " + path("sphere.ost") +
							" geometryPreset=FullScan width=24 height=24 frames=40 projType=LogConverted ";
	// The pixels of every frame of the simulated file.
	const auto simulate = [&](const std::string& settings, const std::string& name) {
		std::vector<double> values;
		const Outcome o = runHere(run + settings + " --out " + path(name));
		EXPECT_EQ(o.exitCode, 0) << settings << "\n" << o.err;
		DataList list;
		OstrelanFile reader(path(name));
		EXPECT_TRUE(reader.load(list)) << reader.errorMessage();
		const SharedImageSet* set = list.getImage();
		for (int i = 0; set && i < set->size(); ++i)
			for (size_t k = 0; k < set->mem(i)->size(); ++k)
				values.push_back(set->mem(i)->valueDouble(k));
		return values;
	};
	const std::vector<double> seedFirst = simulate("randomSeed=5 motionPreset=DeviceJitter", "first.ost");
	ASSERT_EQ(seedFirst.size(), 24u * 24u * 40u);
	EXPECT_TRUE(simulate("motionPreset=DeviceJitter randomSeed=5", "after.ost") == seedFirst) << "the seed given after the preset";
	EXPECT_FALSE(simulate("motionPreset=DeviceJitter randomSeed=6", "other.ost") == seedFirst) << "another seed";

	// The block moves the frames; the preset's own values in it change nothing.
	const std::vector<double> ramp = simulate("motionPreset=Ramp", "ramp.ost");
	EXPECT_TRUE(simulate("motionPreset=Ramp 'motion/amp=0 10 5'", "same.ost") == ramp) << "the preset's amplitude";
	EXPECT_FALSE(simulate("motionPreset=Ramp 'motion/amp=0 30 0'", "larger.ost") == ramp) << "a larger amplitude";
	const Outcome unknown = runHere(run + "motion/nosuchkey=1 --out " + path("unknown.ost"));
	EXPECT_EQ(unknown.exitCode, 2);
	EXPECT_NE(unknown.err.find("has no setting \"motion/nosuchkey\""), std::string::npos) << unknown.err;
	EXPECT_FALSE(std::filesystem::exists(path("unknown.ost")));

	const Outcome twice = runHere("run ConeBeamSimulation --in " + path("sphere.ost") +
								  " width=64 height=48 frames=12 geometryPreset=FullScan geometryPreset=HalfScan --write-settings " +
								  path("twice.xml"));
	ASSERT_EQ(twice.exitCode, 0) << twice.err;
	std::unique_ptr<Properties> written = PropertiesIO::loadFromXML(Filesystem::Path(path("twice.xml")));
	ASSERT_TRUE(written);
	int width = 0, height = 0, frames = 0, preset = -2;
	written->param("width", width);
	written->param("height", height);
	written->param("frames", frames);
	written->param("geometryPreset", preset);
	EXPECT_EQ(std::vector<int>({width, height, frames, preset}), std::vector<int>({64, 48, 12, 0}));
}

// A setting that the algorithm does not take fails the run with exit code 2 before anything is
// computed: nothing is written and the step's "running" line never appears.
TEST_F(OstrelanAppDescribe, RefusedSettingsStopTheRunBeforeAnythingIsComputed)
{
	ASSERT_TRUE(OstrelanFile(path("volume.ost")).save({volume(8).get()}));
	const std::string simulate = "run ConeBeamSimulation --in " + path("volume.ost") +
								 " geometryPreset=FullScan width=16 height=16 frames=12 --out " + path("projections.ost");
	const Outcome s = runHere(simulate);
	ASSERT_EQ(s.exitCode, 0) << s.err;
	const std::string reconstruct =
		"run Reconstruction --in " + path("projections.ost") + " --in " + path("volume.ost") + " problem=LeastSquaresProblem ";
	struct Case
	{
		std::string settings;
		std::string message;
	};
	const Case cases[] = {
		{"solver=NoSuchSolver", "setting \"solver\": \"NoSuchSolver\" is not one of the allowed values: FDK, MLEM, CG, SART, SQS, none"},
		{"solver=FDK VolumeDescriptor/width=0", "setting \"VolumeDescriptor/width\": \"0\" lies outside the setting's range 1 to -"},
		{"solver=FDK VolumeDescriptor/width=2.5", "setting \"VolumeDescriptor/width\": \"2.5\" is not a valid value (an integer"},
		{"solver=FDK 'VolumeDescriptor/spacing=0 0 0'", "setting \"VolumeDescriptor/spacing\": the algorithm refused \"0 0 0\""},
		// Refused without a word in the log: the message does not send the reader there.
		{"solver=FDK VolumeDescriptor/channels=2.5",
		 "the algorithm refused \"2.5\" (it keeps \"1\"; it gave no reason: `ostrelan describe CT.Reconstruction` lists the "
		 "setting's type and range)"},
		// NaN is no number of any setting: refused before the algorithm reads it.
		{"solver=FDK 'VolumeDescriptor/center=0 nan 0'",
		 "setting \"VolumeDescriptor/center\": number 2 of \"0 nan 0\" is not a number (NaN)"},
		{"solver=SART subsetSize=abc", "setting \"subsetSize\": \"abc\" is not a valid value"},
		{"solver=SART maxIterations=2.5", "setting \"maxIterations\": \"2.5\" is not a valid value (an integer"},
		{"solver=FDK noSuchKey=1", "algorithm \"CT.Reconstruction\" has no setting \"noSuchKey\""},
		{"solver=FDK VolumeDescriptor/type=flaot", "setting \"VolumeDescriptor/type\": \"flaot\" is not one of the allowed"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.settings);
		const Outcome o = runHere(reconstruct + c.settings + " --out " + path("volume-out.ost"));
		EXPECT_EQ(o.exitCode, 2);
		EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
		EXPECT_EQ(o.out.find("running"), std::string::npos) << o.out;
		EXPECT_FALSE(std::filesystem::exists(path("volume-out.ost")));
	}
	// The same settings with valid values run.
	const Outcome ok = runHere(reconstruct + "solver=fdk VolumeDescriptor/width=6 --out " + path("volume-out.ost"));
	EXPECT_EQ(ok.exitCode, 0) << ok.err;
	EXPECT_TRUE(std::filesystem::exists(path("volume-out.ost")));
}
