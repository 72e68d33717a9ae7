// What a setting's description states is what the algorithm takes: every stated end of a range is taken, as
// key=value and from a settings file, and the values just beyond it are refused. The cases are generated
// from the descriptions `describe` prints, over the whole catalogue. Values that an algorithm cannot use for
// its settings alone (a count of model terms, a voxel type, thresholds the wrong way round) are refused
// before the step starts, and the values at the stated ends run.

#include "tests/ct/plugin/AppTestUtils.h"
#include "tests/ct/plugin/DescribedSettings.h"
#include "tests/ct/io/ScopedConeBeamBlock.h"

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
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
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
	/// A value at a stated end of a setting's range, or just beyond it.
	struct StatedEndCase
	{
		std::string key;
		std::string value;
		std::string what;
		bool beyond = false;
	};

	/// The stated ends of a number setting (in each place of a list) and the values one step beyond them:
	/// 1 for whole numbers, a thousandth (of the end, at least of 1) for others.
	std::vector<StatedEndCase> statedEndCases(const ParameterDescription& d)
	{
		std::vector<StatedEndCase> cases;
		if (d.readOnly || d.isEnumeration())
			return cases;
		const size_t length = listLength(d);
		const std::vector<std::string> words = numberWords(d);
		const bool whole = d.type == "integer" || d.integral;
		for (const auto& [stated, below] : {std::pair{d.min, true}, std::pair{d.max, false}})
		{
			const std::optional<double> end = stated ? settingNumber(*stated) : std::nullopt;
			if (!end || !std::isfinite(*end))
				continue;
			const double step = whole ? 1.0 : std::max(1e-3, std::abs(*end) * 1e-3);
			const std::string name = below ? "minimum " : "maximum ";
			for (size_t i = 0; i < words.size(); ++i)
			{
				const std::string place = length > 0 ? " in place " + std::to_string(i + 1) : "";
				std::vector<std::string> w = words;
				w[i] = *stated;
				cases.push_back({d.key, joinedWords(w), "the stated " + name + *stated + place, false});
				w[i] = numberText(below ? *end - step : *end + step);
				cases.push_back({d.key, joinedWords(w), "just beyond the stated " + name + *stated + place, true});
			}
		}
		return cases;
	}

	class OstrelanAppStatedEnds : public FolderTest
	{
	};
}

TEST_F(OstrelanAppStatedEnds, EveryStatedEndIsTakenAndTheValuesJustBeyondAreRefused)
{
	CT::PluginTest::ensurePlugin();
	const ScopedHostAlgorithms hostAlgorithms;
	const LogConsoleHold quiet;

	int ends = 0;
	std::vector<std::string> wrong;
	forEachDescribedAlgorithm([&](const DescribedAlgorithm& algorithm) {
		for (const ParameterDescription& d : algorithm.parameters)
			for (const StatedEndCase& c : statedEndCases(d))
			{
				const std::string name = algorithm.descriptor.id + " " + c.key + "=\"" + c.value + "\" (" + c.what + ")";
				ends += c.beyond ? 0 : 1;
				std::ostringstream err;
				const int code = algorithm.applyGiven(c.key, c.value, err);
				if (c.beyond && code != App::Exit::RefusedArgument)
					wrong.push_back(name + " as key=value was taken");
				if (!c.beyond && code != 0)
					wrong.push_back(name + " as key=value was refused: " + err.str());
				if (c.beyond)
					continue;
				const std::string file = path("end.xml");
				ASSERT_TRUE(algorithm.saveSettings(c.key, c.value, file));
				std::ostringstream fileErr;
				if (algorithm.applyFile(file, fileErr) != 0)
					wrong.push_back(name + " from a settings file was refused: " + fileErr.str());
			}
	});
	std::string list;
	for (const std::string& w : wrong)
		list += "  " + w + "\n";
	EXPECT_TRUE(wrong.empty()) << wrong.size() << " cases went wrong:\n" << list;
	EXPECT_GE(ends, 20);
}

// Through the program: the stated ends run, and what the algorithm cannot use for its settings alone ends
// the run with exit code 2 naming the setting before the step starts, with nothing written.
TEST_F(OstrelanAppStatedEnds, TheRunTakesTheStatedValuesAndRefusesTheOthersBeforeTheStep)
{
	std::string projections;
	for (const App::SampleInputs& s : App::sampleInputs())
		if (s.words == "one cone-beam projection set")
		{
			const std::vector<Data*> data = s.data();
			projections = path("projections.ost");
			ASSERT_TRUE(OstrelanFile(projections).save(std::vector<const Data*>(data.begin(), data.end())));
		}
	ASSERT_FALSE(projections.empty());
	{
		auto image = TypedImage<float>::create(4, 4);
		image->fill(1.0f);
		SharedImageSet set(std::unique_ptr<MemImage>(std::move(image)));
		ASSERT_TRUE(OstrelanFile(path("image.ost")).save({&set}));
	}
	const std::string settings = " --write-settings " + path("s.xml");
	const std::string bhc = "BeamHardeningCompensation --in " + projections;
	struct Row
	{
		std::string args;
		int exitCode;
		std::string message; // for a refusal
	};
	std::vector<Row> rows = {
		{"ConeBeamReconLoaderExtra frameSkip=0" + settings, 0, ""},
		{"ConeBeamReconLoaderExtra frameSkip=999" + settings, 0, ""},
		{"ConeBeamReconLoaderExtra frameSkip=-1" + settings, 2, "setting \"frameSkip\": \"-1\" lies outside the setting's range 0 to 999"},
		{"ConeBeamReconLoaderExtra frameSkip=1000" + settings, 2, "setting \"frameSkip\": \"1000\" lies outside"},
		{"ConeBeamReconLoaderExtra bits=0" + settings, 0, ""},
		{"ConeBeamReconLoaderExtra bits=16" + settings, 0, ""},
		{"ConeBeamReconLoaderExtra frameSkip=3 bits=12" + settings, 0, ""},
		{"ConeBeamReconLoaderExtra bits=-1" + settings, 2, "setting \"bits\": \"-1\" lies outside the setting's range 0 to 16"},
		{"ConeBeamReconLoaderExtra bits=17" + settings, 2, "setting \"bits\": \"17\" lies outside"},
		// The finest step the transform states, over a short range; a step of 0 makes no angles.
		{"RadonTransform stepAngle=0.001 maximumAngle=1 --in " + path("image.ost") + " --out " + path("r.ost"), 0, ""},
		{"RadonTransform stepAngle=0 --in " + path("image.ost") + " --out " + path("r.ost"), 2,
		 "setting \"stepAngle\": \"0\" lies outside the setting's range 0.001 to -"},
		// The single-material correction is made for 4 or 6 terms; the dual one sets its own count.
		{bhc + " N=4" + settings, 0, ""},
		{bhc + " N=6" + settings, 0, ""},
		{bhc + " N=1 --out " + path("b.ost"), 2, "setting \"N\": \"1\" lies outside the setting's range 4 to 6"},
		{bhc + " N=7 --out " + path("b.ost"), 2, "setting \"N\": \"7\" lies outside the setting's range 4 to 6"},
		{bhc + " N=5 --out " + path("b.ost"), 2, "setting \"N\": the algorithm refused \"5\" (it keeps \"4\"; it says: "},
		// The dual mode's count is the one its switches select (two with the defaults).
		{bhc + " mode=DualMaterial N=2" + settings, 0, ""},
		{bhc + " mode=DualMaterial N=1 --out " + path("b.ost"), 2, "setting \"N\": \"1\" lies outside the setting's range 2 to 2"},
		{bhc + " mode=DualMaterial dualMaterialLowerThreshold=0.5 dualMaterialUpperThreshold=0.6" + settings, 0, ""},
		{bhc + " mode=DualMaterial dualMaterialLowerThreshold=0.5 dualMaterialUpperThreshold=0.4 --out " + path("b.ost"), 2,
		 "setting \"dualMaterialUpperThreshold\" does not fit the other settings of CT.BeamHardeningCompensation: in dual-material mode it "
		 "must lie above \"dualMaterialLowerThreshold\" (0.5), but it is 0.4"},
	};
	// The phantom is made of the voxel types it offers, and of no other.
	for (const std::string type : {"UByte", "UShort", "Float"})
		rows.push_back({"SheppLogan dim=4 extent=4 smooth=0 type=" + type + " --out " + path("p.ost"), 0, ""});
	for (const std::string type : {"Byte", "Short", "Int", "UInt", "Double", "HFloat"})
		rows.push_back({"SheppLogan dim=4 extent=4 smooth=0 type=" + type + " --out " + path("p.ost"), 2,
						"setting \"type\": \"" + type + "\" is not one of the allowed values: UByte (5121), UShort (5123), Float (5126)"});

	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.args);
		std::filesystem::remove(path("s.xml"));
		std::filesystem::remove(path("r.ost"));
		std::filesystem::remove(path("b.ost"));
		std::filesystem::remove(path("p.ost"));
		const Outcome o = runHere("run " + row.args);
		EXPECT_EQ(o.exitCode, row.exitCode) << o.err;
		if (row.exitCode == 0)
			continue;
		EXPECT_NE(o.err.find(row.message), std::string::npos) << o.err;
		EXPECT_EQ(o.out.find("running "), std::string::npos) << o.out;
		for (const char* written : {"s.xml", "r.ost", "b.ost", "p.ost"})
			EXPECT_FALSE(std::filesystem::exists(path(written))) << written;
	}
}

// The loader's frame skip and depth, within their stated ranges, are what the load uses.
TEST_F(OstrelanAppStatedEnds, TheLoadersFrameSkipAndDepthAreTheOnesGiven)
{
	const std::string folder = path("scan");
	std::filesystem::create_directories(folder);
	// Three frames of 16 x 8 little-endian 16-bit values, each a ramp, so that a frame loaded alone still has a
	// range of values to convert.
	for (int k = 0; k < 3; ++k)
	{
		std::string bytes;
		for (int i = 0; i < 16 * 8; ++i)
		{
			const int value = 2000 + 10 * i + 100 * k;
			bytes += char(value & 0xff);
			bytes += char(value >> 8);
		}
		std::ofstream(folder + "/frame_00" + std::to_string(k) + ".raw", std::ios::binary) << bytes;
	}
	Properties parameters("Properties");
	parameters.subProperties("Geometry", true)->setParam("resProjX", 16);
	parameters.subProperties("Geometry")->setParam("resProjY", 8);
	ASSERT_TRUE(PropertiesIO::saveToXML(parameters, Filesystem::Path(folder + "/parameters.xml")));

	const CT::TestSets::ScopedConeBeamBlock block;
	std::map<std::string, std::string> firstFrames; // the first frame's bytes of each load
	const auto framesLoaded = [&](const std::string& options, const std::string& file) {
		const Outcome o = runHere("run ConeBeamReconLoaderExtra " + options + " --location " + folder + " --out " + path(file));
		EXPECT_EQ(o.exitCode, 0) << o.err;
		DataList list;
		OstrelanFile reader(path(file));
		EXPECT_TRUE(reader.load(list)) << reader.errorMessage();
		SharedImageSet* set = list.getImage();
		if (set && set->size() > 0 && set->mem(0))
			firstFrames[file] = std::string(static_cast<const char*>(set->mem(0)->data()), set->mem(0)->byteSize());
		return set ? set->size() : -1;
	};
	EXPECT_EQ(framesLoaded("frameSkip=0", "all.ost"), 3);
	EXPECT_EQ(framesLoaded("frameSkip=1", "every-second.ost"), 2);
	EXPECT_EQ(framesLoaded("frameSkip=999", "first.ost"), 1);
	// The depth sets the air value of the conversion (2^bits - 1), also when it is the only option given.
	EXPECT_EQ(framesLoaded("bits=12", "twelve.ost"), 3);
	EXPECT_EQ(framesLoaded("bits=16", "sixteen.ost"), 3);
	ASSERT_EQ(firstFrames.count("twelve.ost") + firstFrames.count("sixteen.ost"), 2u);
	EXPECT_NE(firstFrames["twelve.ost"], firstFrames["sixteen.ost"]);
}
