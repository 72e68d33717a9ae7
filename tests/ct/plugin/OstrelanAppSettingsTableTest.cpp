// Every setting of every catalogue algorithm, given a value its own description rules out, is refused before
// anything runs. The cases are generated from what `describe` prints (the same descriptions): a number beyond
// each stated end of its range, NaN and either infinity alone and in each place of a list, a list one number
// short, an unknown word for a choice or a yes/no. A few settings whose description states no range but whose values plainly
// have one are listed by hand. Each case is applied as key=value and from a settings file in this process;
// a few go through the real program to show exit code 2, no file written and the input file unchanged.

#include "tests/ct/plugin/AppTestUtils.h"
#include "tests/ct/plugin/DescribedSettings.h"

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
	struct SettingCase
	{
		std::string key;
		std::string value;
		std::string why;
		/// Whether the algorithm holds the value already: a settings file may give it (a written file holds
		/// every value, also those an algorithm keeps unset until it needs them), key=value may not.
		bool held = false;
	};

	/// The values a description rules out, each with the reason it is out.
	std::vector<SettingCase> casesFromDescription(const ParameterDescription& d)
	{
		std::vector<SettingCase> cases;
		if (d.readOnly)
			return cases;
		if (d.isEnumeration())
			return {{d.key, "NoSuchChoice", "a word that is not one of the choices"}};
		if (d.type == "yes/no")
			return {{d.key, "maybe", "a word that is neither yes nor no"}};
		const size_t n = listLength(d);
		const std::vector<std::string> words = numberWords(d);
		const std::optional<double> min = d.min ? settingNumber(*d.min) : std::nullopt;
		const std::optional<double> max = d.max ? settingNumber(*d.max) : std::nullopt;
		for (size_t i = 0; i < words.size(); ++i)
		{
			const std::string place = n > 0 ? " in place " + std::to_string(i + 1) : "";
			std::vector<std::string> w = words;
			w[i] = "nan";
			cases.push_back({d.key, joinedWords(w), "NaN" + place});
			// Infinity is refused like NaN unless the setting states it (an infinite end or default).
			for (const char* infinity : {"inf", "-inf"})
			{
				const bool stated = (infinity[0] == '-' ? d.min : d.max).value_or("") == infinity ||
									(d.defaultValue && i < settingWords(*d.defaultValue).size() &&
									 settingNumber(settingWords(*d.defaultValue)[i]) == settingNumber(infinity));
				if (stated)
					continue;
				w[i] = infinity;
				cases.push_back({d.key, joinedWords(w), std::string(infinity) + place});
			}
			if (min)
			{
				w[i] = numberText(*min - 1.0);
				cases.push_back({d.key, joinedWords(w), "below the stated minimum " + *d.min + place});
			}
			if (max)
			{
				w[i] = numberText(*max + 1.0);
				cases.push_back({d.key, joinedWords(w), "above the stated maximum " + *d.max + place});
			}
		}
		if (n > 0)
			cases.push_back({d.key, joinedWords(std::vector<std::string>(words.begin(), words.end() - 1)), "a list one number short"});
		for (SettingCase& c : cases)
			c.held = settingKeptAsGiven(c.value, d.value);
		return cases;
	}

	/// Values that the descriptions do not rule out by a stated range, but that no run can use.
	const std::map<std::string, std::vector<SettingCase>>& handListedCases()
	{
		const std::string behind = "a source that is not in front of the detector and the patient";
		static const std::map<std::string, std::vector<SettingCase>> cases = {
			{"CT.ConeBeamGeometry", {{"sourceDetDistance", "-100", behind}, {"sourcePatDistance", "-1", behind}}},
			{"CT.ConeBeamSimulation",
			 {{"geometry/sourceDetDistance", "-1200", behind}, {"geometry/sourcePatDistance", "0", behind}}},
			{"CT.Eos2D3DRegistration", {{"History/HistoryEntry/Geometry/sourcePatDistance", "0", behind}}},
		};
		return cases;
	}

	class OstrelanAppSettingsTable : public FolderTest
	{
	};
}

TEST_F(OstrelanAppSettingsTable, EveryValueThatADescriptionRulesOutIsRefused)
{
	CT::PluginTest::ensurePlugin();
	const ScopedHostAlgorithms hostAlgorithms;
	const LogConsoleHold quiet;

	int checked = 0;
	std::vector<std::string> taken;
	forEachDescribedAlgorithm([&](const DescribedAlgorithm& algorithm) {
		const std::string& id = algorithm.descriptor.id;
		std::vector<SettingCase> cases;
		for (const ParameterDescription& d : algorithm.parameters)
			for (SettingCase& c : casesFromDescription(d))
				cases.push_back(std::move(c));
		if (const auto h = handListedCases().find(id); h != handListedCases().end())
			cases.insert(cases.end(), h->second.begin(), h->second.end());

		for (const SettingCase& c : cases)
		{
			const std::string name = id + " " + c.key + "=\"" + c.value + "\" (" + c.why + ")";
			++checked;
			// As key=value after the lead settings.
			std::ostringstream err;
			const int code = algorithm.applyGiven(c.key, c.value, err);
			if (code != App::Exit::RefusedArgument)
				taken.push_back(name + " as key=value");
			else
				EXPECT_NE(err.str().find("setting \"" + c.key + "\""), std::string::npos) << name << "\n" << err.str();

			// From a settings file.
			if (c.held)
				continue;
			const std::string file = path("case.xml");
			ASSERT_TRUE(algorithm.saveSettings(c.key, c.value, file));
			std::ostringstream fileErr;
			if (algorithm.applyFile(file, fileErr) != App::Exit::RefusedArgument)
				taken.push_back(name + " from a settings file");
		}
	});
	std::string list;
	for (const std::string& t : taken)
		list += "  " + t + "\n";
	EXPECT_TRUE(taken.empty()) << taken.size() << " of " << checked << " invalid values were taken:\n" << list;
	EXPECT_GE(checked, 200);
}

// The same refusals in the real program: exit code 2 with the setting named, before the step starts; no
// output or settings file is written and the input files stay as they were (the ring filter works in place
// by default).
TEST_F(OstrelanAppSettingsTable, TheProgramRefusesBeforeTheStepStartsAndWritesNothing)
{
	const std::vector<App::SampleInputs> samples = App::sampleInputs();
	std::map<std::string, std::string> files;
	for (const App::SampleInputs& s : samples)
		if (s.words == "one CT volume" || s.words == "one cone-beam projection set")
		{
			const std::vector<Data*> data = s.data();
			const std::string file = path(s.words == "one CT volume" ? "volume.ost" : "projections.ost");
			ASSERT_TRUE(OstrelanFile(file).save(std::vector<const Data*>(data.begin(), data.end())));
			files[s.words] = file;
		}
	ASSERT_EQ(files.size(), 2u);
	const std::string volume = files["one CT volume"], projections = files["one cone-beam projection set"];

	Properties nan("Reconstruction");
	nan.setParam("problem", std::string("LeastSquaresProblem"));
	nan.setParam("solver", std::string("FDK"));
	nan.setParam("shiftAndScale", std::string("nan nan"));
	ASSERT_TRUE(PropertiesIO::saveToXML(nan, Filesystem::Path(path("nan.xml"))));

	struct Case
	{
		std::string args;
		std::string input;
		std::string written;
		std::string message;
	};
	const Case cases[] = {
		{"run RingArtifactReduction meanFilterSize=0 --out " + path("out.ost"), volume, path("out.ost"),
		 "setting \"meanFilterSize\": \"0\" lies outside the setting's range 1 to -"},
		{"run BeamHardeningCompensation sliceRatio=1.5 --out " + path("out.ost"), projections, path("out.ost"),
		 "setting \"sliceRatio\": \"1.5\" lies outside the setting's range 0.000000 to 0.500000"},
		{"run Reconstruction --settings " + path("nan.xml") + " --out " + path("out.ost"), projections, path("out.ost"),
		 "setting \"shiftAndScale\": number 1 of \"nan nan\" is not a number (NaN)"},
		{"run ConeBeamGeometry detSizeX=0 --write-settings " + path("settings.xml"), projections, path("settings.xml"),
		 "setting \"detSizeX\": \"0\" lies outside the setting's range 1 to -"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.args);
		const std::string before = readFile(c.input);
		const Outcome o = runShell(kApp + " " + c.args + " --in " + c.input, path("output"));
		EXPECT_EQ(o.exitCode, 2) << o.err;
		EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
		EXPECT_EQ(o.out.find("running"), std::string::npos) << o.out;
		EXPECT_FALSE(std::filesystem::exists(c.written));
		EXPECT_TRUE(readFile(c.input) == before);
	}
}

// A written settings file reads back although it holds values outside their ranges that the algorithm keeps
// unset (a geometry given by its matrices alone has a detector size of 0), and the range a file is checked
// against is the one its own settings leave: more resolution levels admit a later current level.
TEST_F(OstrelanAppSettingsTable, ASettingsFileIsCheckedAgainstTheRangesItLeaves)
{
	const std::vector<App::SampleInputs> samples = App::sampleInputs();
	std::string in;
	for (const App::SampleInputs& s : samples)
		if (s.words == "a cone-beam projection set and a CT volume")
		{
			const std::vector<Data*> data = s.data();
			ASSERT_EQ(data.size(), 2u);
			ASSERT_TRUE(OstrelanFile(path("projections.ost")).save({data[0]}));
			ASSERT_TRUE(OstrelanFile(path("volume.ost")).save({data[1]}));
			in = " --in " + path("projections.ost") + " --in " + path("volume.ost");
		}
	ASSERT_FALSE(in.empty());

	for (const std::string& id : {std::string("ConeBeamGeometry --in ") + path("projections.ost"), "XRay2D3DRegistration" + in})
	{
		SCOPED_TRACE(id);
		const Outcome w = runHere("run " + id + " --write-settings " + path("written.xml"));
		ASSERT_EQ(w.exitCode, 0) << w.err;
		EXPECT_NE(readFile(path("written.xml")).find("\"detSizeX\""), std::string::npos);
		const Outcome r = runHere("run " + id + " --settings " + path("written.xml") + " --write-settings " + path("again.xml"));
		EXPECT_EQ(r.exitCode, 0) << r.err;
		EXPECT_EQ(readFile(path("again.xml")), readFile(path("written.xml")));
	}

	const auto levels = [&](int count, int current) {
		Properties settings("XRay2D3DRegistration");
		settings.setParam("numResolutionLevels", count);
		settings.setParam("currentResolutionLevel", current);
		EXPECT_TRUE(PropertiesIO::saveToXML(settings, Filesystem::Path(path("levels.xml"))));
		return runHere("run XRay2D3DRegistration" + in + " --settings " + path("levels.xml") + " --write-settings " + path("out.xml"));
	};
	EXPECT_EQ(levels(5, 4).exitCode, 0);
	const Outcome beyond = levels(5, 5);
	EXPECT_EQ(beyond.exitCode, 2);
	EXPECT_NE(beyond.err.find("setting \"currentResolutionLevel\": \"5\" lies outside the setting's range 0 to 4"), std::string::npos)
		<< beyond.err;
}
