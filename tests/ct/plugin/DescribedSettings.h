#pragma once

#include "tests/ct/SettingsFiles.h"

#include "app/Catalogue.h"
#include "app/CommandLine.h"
#include "app/Settings.h"

#include "host/core/Filesystem.h"
#include "host/core/ParameterDescription.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/lib/Algorithm.h"
#include "host/lib/AlgorithmFactory.h"
#include "host/lib/DataList.h"
#include "host/lib/FactoryRegistry.h"

#include <gtest/gtest.h>

#include <charconv>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

/// Walks the whole catalogue as `describe` shows it, for the tests that turn each setting's description
/// into values to give it.
namespace Ostrelan::AppTest
{
	/// A number as its shortest text that reads back to the same double.
	inline std::string numberText(double v)
	{
		char buffer[64];
		const auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), v);
		return ec == std::errc() ? std::string(buffer, end) : std::string("0");
	}

	/// The words separated by single blanks, as a list setting's value is written.
	inline std::string joinedWords(const std::vector<std::string>& words)
	{
		std::string text;
		for (const std::string& w : words)
			text += (text.empty() ? "" : " ") + w;
		return text;
	}

	/// The number of values a list setting's description asks for ("3 numbers" -> 3), 0 for anything else.
	inline size_t listLength(const ParameterDescription& d)
	{
		const size_t blank = d.type.find(" numbers");
		if (blank == std::string::npos || blank + 8 != d.type.size())
			return 0;
		size_t n = 0;
		std::from_chars(d.type.data(), d.type.data() + blank, n);
		return n;
	}

	/// The value of a number setting (one number or a list of them) as one word a place, for cases that
	/// change one place: its own value, or 1 in every place when the value does not fill the list. Empty
	/// for a setting of another kind.
	inline std::vector<std::string> numberWords(const ParameterDescription& d)
	{
		const size_t n = listLength(d);
		if (d.type != "integer" && d.type != "number" && n == 0)
			return {};
		std::vector<std::string> words = settingWords(d.value);
		if (n > 0 && words.size() != n)
			words.assign(n, "1");
		if (n == 0)
			words = {d.value.empty() ? std::string("1") : d.value};
		return words;
	}

	/// Settings given before any other so that the blocks they add are described too.
	inline const std::map<std::string, std::vector<std::pair<std::string, std::string>>>& leadSettings()
	{
		static const std::map<std::string, std::vector<std::pair<std::string, std::string>>> lead = {
			{"CT.Reconstruction", {{"problem", "LeastSquaresProblem"}, {"solver", "FDK"}}},
		};
		return lead;
	}

	/// One catalogue algorithm as `describe` shows it: made on the first stand-in input it accepts, with its
	/// lead settings applied.
	struct DescribedAlgorithm
	{
		const AlgorithmFactory::Descriptor& descriptor;
		const App::Step& lead;
		/// A new algorithm on the same input with the lead settings applied.
		const std::function<std::unique_ptr<Algorithm>()>& make;
		std::vector<ParameterDescription> parameters;

		/// Gives a new algorithm `key`=`value` after the lead settings, as on the command line: the exit
		/// code of the settings, their complaint in `err`.
		int applyGiven(const std::string& key, const std::string& value, std::ostream& err) const
		{
			App::Step step = lead;
			step.settings.emplace_back(key, value);
			std::unique_ptr<Algorithm> algorithm = make();
			return App::applySettings(*algorithm, descriptor.id, step, err);
		}

		/// Writes a settings file `file` that gives the lead settings and `key`=`value`.
		bool saveSettings(const std::string& key, const std::string& value, const std::string& file) const
		{
			return PropertiesIO::saveToXML(TestSupport::settingsWithOne(descriptor.id, lead.settings, key, value),
										   Filesystem::Path(file));
		}

		/// Gives a new algorithm the settings file `file`: the exit code of the settings, their complaint
		/// in `err`.
		int applyFile(const std::string& file, std::ostream& err) const
		{
			App::Step fromFile;
			fromFile.algorithm = descriptor.id;
			fromFile.settingsFile = file;
			std::unique_ptr<Algorithm> again = make();
			return App::applySettings(*again, descriptor.id, fromFile, err);
		}
	};

	/// Calls `visit(const DescribedAlgorithm&)` for every algorithm of every registered factory: the
	/// plug-in's once the caller loaded it, the host's own where the caller registered them. Stops at the
	/// first fatal failure, as a test would.
	template <class Visit>
	void forEachDescribedAlgorithm(Visit visit)
	{
		const std::vector<App::SampleInputs> samples = App::sampleInputs();
		for (const AlgorithmFactory* factory : FactoryRegistry::get().algorithmFactories())
			for (const AlgorithmFactory::Descriptor& descriptor : factory->algorithmDescriptors())
			{
				SCOPED_TRACE(descriptor.id);
				const App::SampleInputs* sample = nullptr;
				for (const App::SampleInputs& s : samples)
					if (!sample && descriptor.test(DataList(s.data())))
						sample = &s;
				ASSERT_NE(sample, nullptr) << "no stand-in input fits";
				const DataList inputs(sample->data());
				App::Step lead;
				lead.algorithm = descriptor.id;
				if (const auto l = leadSettings().find(descriptor.id); l != leadSettings().end())
					lead.settings = l->second;
				const std::function<std::unique_ptr<Algorithm>()> made = [&]() {
					std::unique_ptr<Algorithm> algorithm = descriptor.create(inputs);
					std::ostringstream err;
					EXPECT_TRUE(algorithm && App::applySettings(*algorithm, descriptor.id, lead, err) == 0) << err.str();
					return algorithm;
				};
				std::unique_ptr<Algorithm> described = made();
				ASSERT_TRUE(described);
				Properties configuration;
				described->configuration(&configuration);
				visit(DescribedAlgorithm{descriptor, lead, made,
										 describeParameters(configuration, App::typedParameters(*described))});
				if (testing::Test::HasFatalFailure())
					return;
			}
	}
}
