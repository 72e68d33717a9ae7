// What `run` refuses before anything is computed: for every algorithm of the catalogue, one value it cannot
// run with stops the run with exit code 2, no step starts and no file is written; and an output file that
// holds one image set is refused before a step that would save more than one object runs.

#include "tests/ct/plugin/AppTestUtils.h"
#include "tests/ct/io/ScopedConeBeamBlock.h"

#include "app/Catalogue.h"
#include "app/CommandLine.h"
#include "app/ExitCode.h"
#include "app/Settings.h"
#include "ct/data/ConeBeamDataUtils.h"

#include "host/core/Filesystem.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/file/OstrelanFile.h"
#include "host/lib/AlgorithmFactory.h"
#include "host/lib/DataList.h"
#include "host/lib/Algorithm.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::AppTest;

namespace
{
	/// One invalid setting per catalogue entry, or the reason why the entry has none.
	struct RefusalRow
	{
		std::string settings; // key=value words given to `run`
		std::string key;      // the setting the message names
		std::string skip;     // why there is no invalid value to give, when `settings` is empty
	};

	const std::map<std::string, RefusalRow>& refusalTable()
	{
		static const std::map<std::string, RefusalRow> table = {
			{"Dicom.DicomSeriesLoader", {"", "", "its only setting is the series folder, which is looked at when it loads"}},
			{"ML.MachineLearningModel", {"", "", "its only setting is the model file, which is read when it runs"}},
			{"CT.ConeBeamGeometry", {"sourceDetDistance=nan", "sourceDetDistance", ""}},
			{"CT.ConeBeamReconLoaderExtra", {"bits=17", "bits", ""}},
			{"CT.ConeBeamGeometryAlgorithm", {"generatorId=NoSuchGenerator", "generatorId", ""}},
			{"CT.ConeBeamCalibration", {"phantomSpheres=0", "phantomSpheres", ""}},
			{"CT.ProjectionPreProcessing", {"airVal=0", "airVal", ""}},
			{"CT.ConvertToConeBeamData", {"loadAsEOS=maybe", "loadAsEOS", ""}},
			{"CT.CombineConeBeamData", {"", "", "it has no settings"}},
			{"CT.CopyConeBeamGeometryAlgorithm", {"", "", "it has no settings"}},
			{"CT.SheppLogan", {"dim=0", "dim", ""}},
			{"CT.RadonTransform", {"stepAngle=0", "stepAngle", ""}},
			{"CT.ConeBeamSimulation", {"scaling=nan", "scaling", ""}},
			{"CT.BeamHardeningCompensation", {"N=0", "N", ""}},
			{"CT.MetalArtifactReduction", {"gaussianKernelSize=0", "gaussianKernelSize", ""}},
			{"CT.GeometrySelfCalibration", {"sharpnessBorder=nan", "sharpnessBorder", ""}},
			{"CT.Reconstruction", {"VolumeDescriptor/width=0", "VolumeDescriptor/width", ""}},
			{"CT.AutoFocusMotionCompensationAlgorithm", {"numControlPoints=0", "numControlPoints", ""}},
			{"CT.RingArtifactReduction", {"meanFilterSize=0", "meanFilterSize", ""}},
			{"CT.HUCalibration", {"'valueToHUmapping=0 -1000; 0 0; 1 1000'", "valueToHUmapping", ""}},
			{"CT.CBCTPostProcessing", {"cropRadius=nan", "cropRadius", ""}},
			{"CT.Gl2D3DRegistration", {"parameterMode=NoSuchMode", "parameterMode", ""}},
			{"CT.Eos2D3DRegistration", {"numResolutionLevels=0", "numResolutionLevels", ""}},
			{"CT.XRay2D3DRegistration", {"numResolutionLevels=0", "numResolutionLevels", ""}},
			{"CT.SyntheticCTFromMesh", {"spacing=0", "spacing", ""}},
			{"CT.Mesh2D3DRegistration", {"", "", "it has no settings"}},
			{"CT.GridBasedDistortionCorrection", {"maxRelativeDistortion=nan", "maxRelativeDistortion", ""}},
			{"CT.ProjectionMatrixIoAlgorithm",
			 {"", "", "its choices are checked by name, the matrix file is read when it runs and the frame count follows the projections"}},
		};
		return table;
	}

	class OstrelanAppRefusal : public FolderTest
	{
	protected:

		/// Saves an X-ray image set of `frames` frames of w × h 16-bit pixels (cone-beam data with
		/// `coneBeam`); each frame a ramp, so that no value is the air value.
		void saveFrames(const std::string& name, int frames, int w, int h, bool coneBeam = false) const
		{
			SharedImageSet set;
			for (int i = 0; i < frames; ++i)
			{
				auto image = MemImage::create(ImageDescriptor(PixelType::UShort, w, h));
				auto* values = static_cast<uint16_t*>(image->data());
				for (int k = 0; k < w * h; ++k)
					values[k] = uint16_t(1000 + 10 * k);
				set.add(std::make_shared<SharedImage>(std::move(image)));
			}
			if (coneBeam)
				CT::Utils::makeConeBeamData(set);
			else
				set.setModality(Data::XRay);
			ASSERT_TRUE(OstrelanFile(path(name)).save({&set}));
		}
	};
}

TEST_F(OstrelanAppRefusal, EveryCatalogueAlgorithmRefusesAnInvalidSettingBeforeComputing)
{
	CT::PluginTest::ensurePlugin();
	const ScopedHostAlgorithms hostAlgorithms;
	// The stand-in inputs `describe` makes an algorithm on, each kind in a file of its own where the native
	// file takes it (a mesh it does not).
	const std::vector<App::SampleInputs> samples = App::sampleInputs();
	std::vector<std::optional<std::string>> sampleFiles;
	for (size_t i = 0; i < samples.size(); ++i)
	{
		const std::vector<Data*> data = samples[i].data();
		const std::string file = path("sample" + std::to_string(i) + ".ost");
		if (data.empty())
			sampleFiles.push_back(std::string());
		else if (OstrelanFile(file).save(std::vector<const Data*>(data.begin(), data.end())))
			sampleFiles.push_back(" --in " + file);
		else
			sampleFiles.push_back(std::nullopt);
	}

	const std::string out = path("out.ost");
	int refused = 0, run = 0;
	for (const AlgorithmFactory* factory : FactoryRegistry::get().algorithmFactories())
		for (const AlgorithmFactory::Descriptor& descriptor : factory->algorithmDescriptors())
		{
			SCOPED_TRACE(descriptor.id);
			const auto row = refusalTable().find(descriptor.id);
			if (row == refusalTable().end())
			{
				ADD_FAILURE() << "no row for the catalogue entry: give it one invalid setting, or the reason it has none";
				continue;
			}
			if (row->second.settings.empty())
			{
				EXPECT_FALSE(row->second.skip.empty());
				continue;
			}
			size_t sample = samples.size();
			for (size_t i = 0; i < samples.size() && sample == samples.size(); ++i)
				if (descriptor.test(DataList(samples[i].data())))
					sample = i;
			ASSERT_LT(sample, samples.size()) << "no stand-in input fits";
			const App::ParseResult parsed = App::parseCommandLine(splitWords("run " + descriptor.id + " " + row->second.settings));
			ASSERT_TRUE(parsed.command.has_value()) << parsed.error;

			// The settings as the run applies them, on the algorithm made on the stand-in inputs.
			std::unique_ptr<Algorithm> algorithm = descriptor.create(DataList(samples[sample].data()));
			ASSERT_TRUE(algorithm);
			std::ostringstream err;
			EXPECT_EQ(App::applySettings(*algorithm, descriptor.id, parsed.command->steps.front(), err), App::Exit::RefusedArgument);
			EXPECT_NE(err.str().find("setting \"" + row->second.key + "\""), std::string::npos) << err.str();
			++refused;

			// The whole run, where its inputs can be given as a file: exit code 2, no step started, no file.
			if (!sampleFiles[sample])
				continue;
			const Outcome o = runHere("run " + descriptor.id + " " + row->second.settings + *sampleFiles[sample] + " --out " + out);
			EXPECT_EQ(o.exitCode, 2) << o.err;
			EXPECT_NE(o.err.find("setting \"" + row->second.key + "\""), std::string::npos) << o.err;
			EXPECT_EQ(o.out.find("running "), std::string::npos) << o.out;
			EXPECT_EQ(o.err.find("done in"), std::string::npos) << o.err;
			EXPECT_FALSE(std::filesystem::exists(out));
			std::filesystem::remove(out);
			++run;
		}
	EXPECT_GE(refused, 20);
	EXPECT_GE(run, 18);
}

// With --keep-inputs a step saves its inputs beside what it makes: a file that holds one image set cannot
// take them, and the run says so before the step computes; a native file takes them all.
TEST_F(OstrelanAppRefusal, KeptInputsAreCheckedAgainstAnImageFileBeforeTheStepRuns)
{
	const std::vector<App::SampleInputs> samples = App::sampleInputs();
	const App::SampleInputs* pair = nullptr;
	for (const App::SampleInputs& s : samples)
		if (s.words == "a cone-beam projection set and a CT volume")
			pair = &s;
	ASSERT_NE(pair, nullptr);
	const std::vector<Data*> data = pair->data();
	ASSERT_EQ(data.size(), 2u);
	ASSERT_TRUE(OstrelanFile(path("projections.ost")).save({data[0]}));
	ASSERT_TRUE(OstrelanFile(path("volume.ost")).save({data[1]}));
	const std::string projections = " --in " + path("projections.ost"), volume = " --in " + path("volume.ost");

	for (const std::string& args : {"run CBCTPostProcessing" + projections + volume, "run HUCalibration" + volume})
	{
		SCOPED_TRACE(args);
		const Outcome o = runHere(args + " --out " + path("k.nrrd") + " --keep-inputs");
		EXPECT_EQ(o.exitCode, 2) << o.err;
		EXPECT_NE(o.err.find("\"" + path("k.nrrd") + "\" holds one image set, but with --keep-inputs the step saves its"),
				  std::string::npos)
			<< o.err;
		EXPECT_EQ(o.out.find("running "), std::string::npos) << o.out;
		EXPECT_FALSE(std::filesystem::exists(path("k.nrrd")));
	}
	// Without --keep-inputs the calibrated volume is the step's one object; a native file takes the kept
	// inputs as well.
	const Outcome single = runHere("run HUCalibration" + volume + " --out " + path("k.nrrd"));
	EXPECT_EQ(single.exitCode, 0) << single.err;
	EXPECT_TRUE(std::filesystem::exists(path("k.nrrd")));
	const Outcome native = runHere("run HUCalibration" + volume + " --out " + path("k.ost") + " --keep-inputs");
	EXPECT_EQ(native.exitCode, 0) << native.err;
	EXPECT_NE(native.out.find("saved 2 objects to"), std::string::npos) << native.out;
}

// A step that fails names the last error it logged and goes on with what was not saved: the logged
// sentence's full stop does not stay in the middle of the message. (A range of a hundred thousand degrees in
// the finest step asks for more angles than the transform makes; it is known only once the transform counts
// them.)
TEST_F(OstrelanAppRefusal, AFailedStepsMessageReadsAsOneSentence)
{
	const std::vector<App::SampleInputs> samples = App::sampleInputs();
	const App::SampleInputs* image = nullptr;
	for (const App::SampleInputs& s : samples)
		if (s.words == "one 2-D X-ray image")
			image = &s;
	ASSERT_NE(image, nullptr);
	const std::vector<Data*> data = image->data();
	ASSERT_TRUE(OstrelanFile(path("image.ost")).save(std::vector<const Data*>(data.begin(), data.end())));
	const Outcome o = runHere("run RadonTransform stepAngle=0.001 maximumAngle=100000 --in " + path("image.ost") + " --out " + path("out.ost"));
	EXPECT_EQ(o.exitCode, 1);
	const size_t failed = o.err.find("ostrelan: CT.RadonTransform failed with status 2 (invalid input): The range from ");
	ASSERT_NE(failed, std::string::npos) << o.err;
	const std::string line = o.err.substr(failed, o.err.find('\n', failed) - failed);
	EXPECT_EQ(line.find(".;"), std::string::npos) << line;
	EXPECT_NE(line.find(" angles; nothing was saved to \"" + path("out.ost") + "\""), std::string::npos) << line;
	EXPECT_FALSE(std::filesystem::exists(path("out.ost")));
}

// A chain's later steps are made only on what the steps before them produce: their settings are still
// checked before the first step computes, so a refused value costs no work and leaves no file.
TEST_F(OstrelanAppRefusal, EveryStepOfAChainIsCheckedBeforeTheFirstComputes)
{
	const std::string first = "run SheppLogan dim=8 extent=8 type=float smooth=0 --out " + path("a.ost") + " --then HUCalibration ";
	const struct
	{
		std::string later;
		std::string named;
	} cases[] = {
		{"'valueToHUmapping=nan -1000; 1 0'", "setting \"valueToHUmapping\""},
		{"convertTo12Bit=maybe", "setting \"convertTo12Bit\""},
		{"noSuchSetting=1", "has no setting \"noSuchSetting\""},
		{"--settings " + path("missing.xml"), "settings file \"" + path("missing.xml") + "\""},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.later);
		const Outcome o = runHere(first + c.later + " --out " + path("b.ost"));
		EXPECT_EQ(o.exitCode, 2) << o.err;
		EXPECT_NE(o.err.find(c.named), std::string::npos) << o.err;
		EXPECT_EQ(o.out.find("running "), std::string::npos) << o.out;
		EXPECT_FALSE(std::filesystem::exists(path("a.ost")));
		EXPECT_FALSE(std::filesystem::exists(path("b.ost")));
	}
	// A later step's value that fits is not refused on the stand-in inputs: the chain runs to its end.
	const Outcome o = runHere(first + "'valueToHUmapping=0 -1000; 1 0' convertTo12Bit=yes --out " + path("b.ost"));
	EXPECT_EQ(o.exitCode, 0) << o.err;
	EXPECT_TRUE(std::filesystem::exists(path("a.ost")));
	EXPECT_TRUE(std::filesystem::exists(path("b.ost")));
}

// `--out` writes a native data file or one image set as NRRD or MetaImage; any other name is refused
// before the step runs instead of a native file being written under a name that says otherwise.
TEST_F(OstrelanAppRefusal, AnOutputFormTheCommandLineCannotWriteIsRefusedBeforeTheStep)
{
	for (const std::string name : {"x.png", "x", "x.ost.part", "x.raw"})
	{
		SCOPED_TRACE(name);
		const Outcome o = runHere("run SheppLogan dim=8 extent=8 type=float --out " + path(name));
		EXPECT_EQ(o.exitCode, 2) << o.err;
		EXPECT_NE(o.err.find("cannot write \"" + path(name) + "\": --out writes a native data file (.ost), or one image set as .nrrd or .mha"),
				  std::string::npos)
			<< o.err;
		EXPECT_EQ(o.out.find("running "), std::string::npos) << o.out;
		EXPECT_FALSE(std::filesystem::exists(path(name)));
	}
	// The same for a later step's output: nothing of the chain runs.
	const Outcome later = runHere("run SheppLogan dim=8 extent=8 type=float --out " + path("a.ost") + " --then HUCalibration --out " + path("b.png"));
	EXPECT_EQ(later.exitCode, 2) << later.err;
	EXPECT_FALSE(std::filesystem::exists(path("a.ost")));
	// The extension is read in any case.
	const Outcome upper = runHere("run SheppLogan dim=8 extent=8 type=float --out " + path("X.OST"));
	EXPECT_EQ(upper.exitCode, 0) << upper.err;
	EXPECT_TRUE(std::filesystem::exists(path("X.OST")));
}

// A yes/no setting takes the words a person writes as well as 1 and 0, and names them when it refuses one.
TEST_F(OstrelanAppRefusal, AYesNoSettingTakesTheWordsForYesAndNo)
{
	const auto written = [this] {
		bool value = false;
		const std::unique_ptr<Properties> settings = PropertiesIO::loadFromXML(Filesystem::Path(path("s.xml")));
		EXPECT_TRUE(settings && settings->param("convertTo12Bit", value));
		return value;
	};
	for (const std::string word : {"yes", "Yes", "on", "true", "1"})
	{
		SCOPED_TRACE(word);
		const Outcome single = runHere("run HUCalibration convertTo12Bit=" + word + " --write-settings " + path("s.xml"));
		ASSERT_EQ(single.exitCode, 0) << single.err;
		EXPECT_TRUE(written());
	}
	for (const std::string word : {"no", "NO", "off", "false", "0"})
	{
		SCOPED_TRACE(word);
		const Outcome single = runHere("run HUCalibration convertTo12Bit=1 convertTo12Bit=" + word + " --write-settings " + path("s.xml"));
		ASSERT_EQ(single.exitCode, 0) << single.err;
		EXPECT_FALSE(written());
	}
	const Outcome refused = runHere("run HUCalibration convertTo12Bit=maybe --write-settings " + path("s.xml"));
	EXPECT_EQ(refused.exitCode, 2);
	EXPECT_NE(refused.err.find("yes, no, on, off, true, false, 1 or 0"), std::string::npos) << refused.err;
}

// A NRRD or MetaImage file holds frames of one size. A step whose frames follow from the inputs it is given
// is refused before it computes when they would differ, whether they come from several inputs or one.
TEST_F(OstrelanAppRefusal, FramesOfSeveralSizesForAnImageFileAreRefusedBeforeTheStep)
{
	const CT::TestSets::ScopedConeBeamBlock block;
	saveFrames("wide.ost", 1, 12, 10);
	saveFrames("small.ost", 1, 8, 8);
	saveFrames("wide2.ost", 1, 12, 10);
	saveFrames("projections-a.ost", 2, 12, 10, true);
	saveFrames("projections-b.ost", 3, 8, 8, true);
	const struct
	{
		std::string args;
		std::string sizes;
	} cases[] = {
		{"ConvertToConeBeamData --in " + path("wide.ost") + " --in " + path("small.ost"), "12 x 10 and of 8 x 8"},
		{"ConvertToConeBeamData --in " + path("small.ost") + " --in " + path("wide.ost"), "8 x 8 and of 12 x 10"},
		// The biplanar pair: the wider image comes first.
		{"ConvertToConeBeamData loadAsEOS=1 --in " + path("small.ost") + " --in " + path("wide.ost"), "12 x 10 and of 8 x 8"},
		{"CombineConeBeamData --in " + path("projections-a.ost") + " --in " + path("projections-b.ost"), "12 x 10 and of 8 x 8"},
	};
	for (const auto& c : cases)
		for (const std::string out : {"c.nrrd", "c.mha"})
		{
			SCOPED_TRACE(c.args + " " + out);
			const Outcome o = runHere("run " + c.args + " --out " + path(out));
			EXPECT_EQ(o.exitCode, 2) << o.err;
			EXPECT_NE(o.err.find("\"" + path(out) + "\" holds frames of one size, but "), std::string::npos) << o.err;
			EXPECT_NE(o.err.find("makes frames of " + c.sizes + " pixels; save them as a native data file (.ost)"), std::string::npos) << o.err;
			EXPECT_EQ(o.out.find("running "), std::string::npos) << o.out;
			EXPECT_FALSE(std::filesystem::exists(path(out)));
		}
	// Frames of one size are written to an image file, and a native file takes frames of any size.
	const Outcome same = runHere("run ConvertToConeBeamData --in " + path("wide.ost") + " --in " + path("wide2.ost") + " --out " + path("same.nrrd"));
	EXPECT_EQ(same.exitCode, 0) << same.err;
	EXPECT_TRUE(std::filesystem::exists(path("same.nrrd")));
	const Outcome native = runHere("run ConvertToConeBeamData --in " + path("wide.ost") + " --in " + path("small.ost") + " --out " + path("mixed.ost"));
	EXPECT_EQ(native.exitCode, 0) << native.err;
	EXPECT_TRUE(std::filesystem::exists(path("mixed.ost")));
	// A set whose frames already differ in size keeps them through the pre-processing.
	for (const std::string out : {"p.nrrd", "p.mha"})
	{
		const Outcome o = runHere("run ProjectionPreProcessing --in " + path("mixed.ost") + " --out " + path(out));
		EXPECT_EQ(o.exitCode, 2) << o.err;
		EXPECT_NE(o.err.find("makes frames of 12 x 10 and of 8 x 8 pixels; save them as a native data file (.ost)"), std::string::npos) << o.err;
		EXPECT_EQ(o.out.find("running "), std::string::npos) << o.out;
		EXPECT_FALSE(std::filesystem::exists(path(out)));
	}
}

// A step that works on its input set in place hands that set on: its frames are the input's. When they differ
// in size, a NRRD or MetaImage output is refused before the step computes, and what the step would have
// written (a matrix folder) is not written.
TEST_F(OstrelanAppRefusal, InPlaceStepsOnFramesOfSeveralSizesAreRefusedBeforeTheStep)
{
	const CT::TestSets::ScopedConeBeamBlock block;
	{
		SharedImageSet mixed;
		for (const auto& [w, h] : {std::pair{12, 10}, std::pair{8, 8}})
		{
			auto image = MemImage::create(ImageDescriptor(PixelType::UShort, w, h));
			std::fill_n(static_cast<uint16_t*>(image->data()), w * h, uint16_t(1000));
			mixed.add(std::make_shared<SharedImage>(std::move(image)));
		}
		CT::Utils::makeConeBeamData(mixed);
		ASSERT_TRUE(OstrelanFile(path("mixed.ost")).save({&mixed}));
	}
	const std::string mixed = " --in " + path("mixed.ost");
	const std::string matrices = path("m.txt");
	const std::string cases[] = {
		"ConeBeamGeometryAlgorithm" + mixed,
		"ConeBeamGeometry" + mixed,
		"ProjectionMatrixIoAlgorithm path=" + path("load.txt") + mixed,
		"ProjectionMatrixIoAlgorithm mode=Save path=" + matrices + mixed,
	};
	for (const std::string& args : cases)
		for (const std::string out : {"g.nrrd", "g.mha"})
		{
			SCOPED_TRACE(args + " " + out);
			const Outcome o = runHere("run " + args + " --out " + path(out));
			EXPECT_EQ(o.exitCode, 2) << o.err;
			EXPECT_NE(o.err.find("\"" + path(out) + "\" holds frames of one size, but "), std::string::npos) << o.err;
			EXPECT_NE(o.err.find("makes frames of 12 x 10 and of 8 x 8 pixels; save them as a native data file (.ost)"), std::string::npos)
				<< o.err;
			EXPECT_EQ(o.out.find("running "), std::string::npos) << o.out;
			EXPECT_FALSE(std::filesystem::exists(path(out)));
			EXPECT_FALSE(std::filesystem::exists(matrices));
		}
	// A native file takes them, and the matrices are then saved.
	const Outcome native = runHere("run ProjectionMatrixIoAlgorithm mode=Save path=" + matrices + mixed + " --out " + path("g.ost"));
	EXPECT_EQ(native.exitCode, 0) << native.err;
	EXPECT_TRUE(std::filesystem::exists(path("g.ost")));
	EXPECT_TRUE(std::filesystem::exists(matrices));
	// Frames of one size go to an image file.
	saveFrames("same.ost", 2, 8, 8, true);
	const Outcome same = runHere("run ConeBeamGeometryAlgorithm --in " + path("same.ost") + " --out " + path("same.nrrd"));
	EXPECT_EQ(same.exitCode, 0) << same.err;
	EXPECT_TRUE(std::filesystem::exists(path("same.nrrd")));
}

// A crop is held against the frames of the step's real inputs before the step computes: of loaded files
// before anything runs, of a later step's inputs once the steps before it have made them. The stand-in
// inputs that a chain's later steps are checked on ahead say nothing of the real frames' size, so a crop
// that fits the real frames runs.
TEST_F(OstrelanAppRefusal, ACropThatDoesNotFitTheInputFramesIsRefusedBeforeTheStep)
{
	saveFrames("frames.ost", 3, 16, 12);
	const std::string frames = " --in " + path("frames.ost");
	const std::vector<App::SampleInputs> samples = App::sampleInputs();
	const auto pair = std::find_if(samples.begin(), samples.end(), [](const App::SampleInputs& s) { return s.words == "a cone-beam projection set and a CT volume"; });
	ASSERT_NE(pair, samples.end());
	const std::vector<Data*> data = pair->data();
	ASSERT_TRUE(OstrelanFile(path("projections.ost")).save({data[0]}));
	ASSERT_TRUE(OstrelanFile(path("volume.ost")).save({data[1]})); // 4 × 4 × 4 voxels
	const std::string projectionsAndVolume = " --in " + path("projections.ost") + " --in " + path("volume.ost");

	const struct
	{
		std::string args;
		std::string key;
	} refused[] = {
		{"ProjectionPreProcessing 'loadCropping=8 8 0 0'" + frames, "loadCropping"},
		{"ProjectionPreProcessing 'loadCropping=0 0 2 10'" + frames, "loadCropping"},
		{"ProjectionPreProcessing 'loadCropping=0 0 5 6' loadDownsample=1" + frames, "loadCropping"},
		{"ProjectionPreProcessing inPlace=1" + frames, "inPlace"},
		{"CBCTPostProcessing 'cropLower=3 0 0' 'cropUpper=1 0 0'" + projectionsAndVolume, "cropLower"},
		{"CBCTPostProcessing 'cropUpper=0 0 4'" + projectionsAndVolume, "cropUpper"},
	};
	for (const auto& c : refused)
	{
		SCOPED_TRACE(c.args);
		const Outcome o = runHere("run " + c.args + " --out " + path("out.ost"));
		EXPECT_EQ(o.exitCode, 2) << o.err;
		EXPECT_NE(o.err.find("setting \"" + c.key + "\" does not fit the inputs of "), std::string::npos) << o.err;
		EXPECT_EQ(o.out.find("running "), std::string::npos) << o.out;
		EXPECT_FALSE(std::filesystem::exists(path("out.ost")));
	}
	// Crops that leave a pixel, or a voxel, run.
	for (const std::string& args : {"ProjectionPreProcessing 'loadCropping=8 7 0 0'" + frames,
			 "ProjectionPreProcessing 'loadCropping=0 0 5 5' loadDownsample=1" + frames,
			 "CBCTPostProcessing 'cropLower=3 0 0'" + projectionsAndVolume})
	{
		SCOPED_TRACE(args);
		const Outcome o = runHere("run " + args + " --out " + path("fits.ost"));
		EXPECT_EQ(o.exitCode, 0) << o.err;
		EXPECT_TRUE(std::filesystem::exists(path("fits.ost")));
		std::filesystem::remove(path("fits.ost"));
	}

	// A later step's crop that fits the real 16 × 12 frames, though not the 8 × 8 stand-ins, runs to the end.
	const std::string first = "run ProjectionPreProcessing" + frames + " --out " + path("a.ost") + " --then ProjectionPreProcessing ";
	const Outcome chain = runHere(first + "'loadCropping=5 6 0 0' --out " + path("b.ost"));
	EXPECT_EQ(chain.exitCode, 0) << chain.err;
	EXPECT_TRUE(std::filesystem::exists(path("b.ost")));
	std::filesystem::remove(path("a.ost"));
	std::filesystem::remove(path("b.ost"));
	// One that does not fit them is refused before that step computes.
	const Outcome late = runHere(first + "'loadCropping=9 7 0 0' --out " + path("b.ost"));
	EXPECT_EQ(late.exitCode, 2) << late.err;
	EXPECT_NE(late.err.find("setting \"loadCropping\" does not fit the inputs of CT.ProjectionPreProcessing: the cropping values 9 7 0 0 "
							"leave no pixel of the 16 x 12 frame 0"),
			  std::string::npos)
		<< late.err;
	// The first step ran and saved its frames; the second did not start.
	const size_t running = late.out.find("running ");
	EXPECT_NE(running, std::string::npos) << late.out;
	EXPECT_EQ(late.out.find("running ", running + 1), std::string::npos) << late.out;
	EXPECT_TRUE(std::filesystem::exists(path("a.ost")));
	EXPECT_FALSE(std::filesystem::exists(path("b.ost")));
}

// Blanks around a value are no part of it, for every kind of setting, given as key=value (a quoted word) and
// in a settings file (an editor's indentation on lines of their own): the value is taken and written back
// without them. Before, dim=" 16", convertTo12Bit=" yes" and the file's indented 16 were refused as "not a
// valid value", while type=" Float" was taken.
TEST_F(OstrelanAppRefusal, BlanksAroundAValueAreNoPartOfIt)
{
	struct Row
	{
		std::string id;
		std::string key;
		std::string value; // without blanks
		std::string stored;
	};
	const Row rows[] = {
		{"SheppLogan", "dim", "16", "16"},                    // integer
		{"SheppLogan", "extent", "8.5", "8.5"},               // number
		{"SheppLogan", "type", "Float", "5126"},              // choice
		{"HUCalibration", "useSplineInterp", "yes", "1"},     // yes/no
		{"HUCalibration", "convertTo12Bit", "on", "1"},       // yes/no
		{"Reconstruction", "shiftAndScale", "0 2", "0 2"},    // numbers
	};
	const auto written = [this](const std::string& key) {
		const std::unique_ptr<Properties> settings = PropertiesIO::loadFromXML(Filesystem::Path(path("written.xml")));
		std::string value;
		EXPECT_TRUE(settings && settings->param(key, value));
		return value;
	};
	for (const Row& row : rows)
	{
		for (const std::string& blanked : {" " + row.value, row.value + " ", "  " + row.value + "\t"})
		{
			SCOPED_TRACE(row.id + " " + row.key + "=\"" + blanked + "\"");
			const Outcome o = runHere("run " + row.id + " '" + row.key + "=" + blanked + "' --write-settings " + path("written.xml"));
			ASSERT_EQ(o.exitCode, 0) << o.err;
			EXPECT_EQ(written(row.key), row.stored);
		}
		SCOPED_TRACE(row.id + " " + row.key + " indented in a settings file");
		const Properties one = settingsWithOne(row.id, {}, row.key, "VALUE");
		std::string text = PropertiesIO::saveToXMLString(one);
		const size_t at = text.find(">VALUE<");
		ASSERT_NE(at, std::string::npos) << text;
		text.replace(at, 7, ">\n\t\t\t" + row.value + "\n\t\t<");
		std::ofstream(path("indented.xml")) << text;
		const Outcome o = runHere("run " + row.id + " --settings " + path("indented.xml") + " --write-settings " + path("written.xml"));
		ASSERT_EQ(o.exitCode, 0) << o.err;
		EXPECT_EQ(written(row.key), row.stored);
	}
	// Blanks inside a value still part its words: an integer of two words is refused.
	const Outcome split = runHere("run SheppLogan 'dim= 1 6 ' --write-settings " + path("written.xml"));
	EXPECT_EQ(split.exitCode, 2);
	EXPECT_NE(split.err.find("\"1 6\" is not a valid value"), std::string::npos) << split.err;
}

// A value the algorithm refuses while it reads it says the algorithm's reason in the message itself, also
// where the log's console output is held back (describing on stand-in inputs). Before, `describe SheppLogan
// dim=-1` said "the log above says why" above no log line (dim now states its range, so the table takes a
// value only the algorithm itself refuses).
TEST_F(OstrelanAppRefusal, ARefusalSaysTheAlgorithmsReasonInItsMessage)
{
	// The phantom's extent must lie above 0, which a range (whose ends are taken values) cannot state: the
	// algorithm refuses 0 itself, with its reason.
	for (const std::string& command : {std::string("describe SheppLogan extent=0"), "run SheppLogan extent=0 --out " + path("a.ost")})
	{
		SCOPED_TRACE(command);
		const Outcome o = runHere(command);
		EXPECT_EQ(o.exitCode, 2);
		EXPECT_EQ(o.err.find("the log above"), std::string::npos) << o.err;
		EXPECT_NE(o.err.find("setting \"extent\": the algorithm refused \"0\" (it keeps \"51.2\"; it says: The phantom's extent must be "
							 "a positive number"),
				  std::string::npos)
			<< o.err;
		EXPECT_FALSE(std::filesystem::exists(path("a.ost")));
	}
}

// A solver is made for a problem: named while "problem" is still "none" (before it on the command line), it is
// refused with that reason, naming the setting to give first and its values. Before, the message said the
// algorithm gave no reason, though `describe` lists the solver as allowed.
TEST_F(OstrelanAppRefusal, ASolverNamedBeforeAProblemSaysToChooseTheProblemFirst)
{
	saveFrames("projections.ost", 4, 16, 12, true);
	const std::string in = " --in " + path("projections.ost");
	struct Case
	{
		std::string command;
		std::string solver;
	};
	const Case cases[] = {
		{"describe CT.Reconstruction solver=FDK", "FDK"},
		{"describe CT.Reconstruction solver=FDK" + in, "FDK"},
		{"run CT.Reconstruction solver=SQS problem=LeastSquaresIsotropicTV" + in + " --out " + path("out.ost"), "SQS"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.command);
		const Outcome o = runHere(c.command);
		EXPECT_EQ(o.exitCode, 2);
		EXPECT_NE(o.err.find("setting \"solver\": the algorithm refused \"" + c.solver + "\" (it keeps \"none\"; it says: No problem is "
							 "chosen, and a solver works on a problem: choose \"problem\" first, as in problem=NAME solver=" +
							 c.solver + ", NAME being one of LeastSquaresProblem, "),
				  std::string::npos)
			<< o.err;
		EXPECT_EQ(o.err.find("it gave no reason"), std::string::npos) << o.err;
		EXPECT_FALSE(std::filesystem::exists(path("out.ost")));
	}
	// The problem first: the solver is taken, and nothing is said about it.
	const Outcome o = runHere("describe CT.Reconstruction problem=LeastSquaresIsotropicTV solver=SQS" + in);
	EXPECT_EQ(o.exitCode, 0) << o.err;
	EXPECT_NE(o.out.find("    solver: choice, value SQS,"), std::string::npos) << o.out;
	EXPECT_EQ(o.err.find("No problem is chosen"), std::string::npos) << o.err;
}
