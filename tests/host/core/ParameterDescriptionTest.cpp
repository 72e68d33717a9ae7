// The parameter descriptions that the command line's `describe` and a settings panel share: read from a
// configuration tree and its attributes, with enumerations by name.

#include "host/core/Configurable.h"
#include "host/core/ParamType.h"
#include "host/core/Parameter.h"
#include "host/core/ParameterDescription.h"
#include "host/core/Properties.h"

#include <Eigen/Core>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

using namespace Ostrelan;

namespace ParameterDescriptionTest
{
	namespace
	{
		enum class Mode : int
		{
			Plain = 0,
			Fancy = 3
		};

		/// A nested object whose typed parameters are known to the description only by what they write.
		class NestedSettings : public Configurable
		{
		public:
			Parameter<bool> p_positive{"positive", true, this};
			Parameter<int> p_iterations{"iterations", 1, this};
		};

		/// An object with typed parameters of several kinds, a nested block written by hand and a nested object.
		class Settings : public Configurable
		{
		public:
			Settings()
			{
				p_count.setMinMax(1, 99);
				p_count.setAttribute("label", "Count");
				setChoiceAttributes(p_mode, {{"Plain", 0}, {"Fancy", 3}});
				p_index.setAttribute("values", "Left, Middle, Right");
				p_index.setParamType(PropertiesDetail::TypeChoice);
				p_solver.setAttribute("values", "FDK, SART, none");
				p_solver.setParamType(PropertiesDetail::TypeStringChoice);
			}

			void configuration(Properties* p) const override
			{
				Configurable::configuration(p);
				Properties* block = p->subProperties("Grid", true);
				block->setParam("spacing", std::vector<double>{1.0, 0.5, 2.0});
				block->setParam("type", 5126);
				block->setParamAttributes("type", pixelTypeChoiceAttributes());
				block->setParamAttributes("spacing", "hidden: true");
				nested.configuration(p->subProperties("Solver", true));
			}

			NestedSettings nested;

			Parameter<int> p_count{"count", 7, this};
			Parameter<bool> p_flag{"flag", true, this};
			Parameter<double> p_weight{"weight", 0.25, this};
			Parameter<Mode> p_mode{"mode", Mode::Fancy, this};
			Parameter<int> p_index{"index", 1, this};
			Parameter<std::string> p_solver{"solver", "none", this};
			Parameter<PixelType> p_pixels{"pixels", PixelType::UShort, this};
		};

		const ParameterDescription& find(const std::vector<ParameterDescription>& all, const std::string& key)
		{
			auto it = std::find_if(all.begin(), all.end(), [&](const ParameterDescription& d) { return d.key == key; });
			if (it == all.end())
				throw std::runtime_error("no description of " + key);
			return *it;
		}

		std::vector<ParameterDescription> describe(const Settings& s)
		{
			Properties tree;
			s.configuration(&tree);
			const auto& p = s.parameters();
			return describeParameters(tree, std::vector<const ParameterBase*>(p.begin(), p.end()));
		}
	}

	TEST(ParameterDescription, NamesKeyPathsTypesDefaultsRangesAndLabels)
	{
		Settings s;
		s.p_count = 12;
		const std::vector<ParameterDescription> all = describe(s);
		std::vector<std::string> keys;
		for (const auto& d : all)
			keys.push_back(d.key);
		EXPECT_EQ(keys, (std::vector<std::string>{"count", "flag", "index", "mode", "pixels", "solver", "weight", "Grid/spacing",
												  "Grid/type", "Solver/iterations", "Solver/positive"}));

		const ParameterDescription& count = find(all, "count");
		EXPECT_EQ(count.type, "integer");
		EXPECT_EQ(count.value, "12");
		EXPECT_EQ(count.defaultValue, "7");
		EXPECT_EQ(count.min, "1");
		EXPECT_EQ(count.max, "99");
		EXPECT_EQ(count.label, "Count");
		EXPECT_FALSE(count.isEnumeration());

		EXPECT_EQ(find(all, "flag").type, "yes/no");
		EXPECT_EQ(find(all, "weight").type, "number");
		EXPECT_EQ(find(all, "weight").label, "weight");
		EXPECT_EQ(find(all, "Grid/spacing").type, "3 numbers");
		EXPECT_TRUE(find(all, "Grid/spacing").hidden);
		EXPECT_EQ(find(all, "Grid/type").type, "pixel type");
		EXPECT_EQ(find(all, "pixels").type, "pixel type");
		// A nested object's yes/no and whole-number settings are such in its block too, not any number
		// (before, "Solver/iterations" read as a number and took 2.5, which the object then refused).
		EXPECT_EQ(find(all, "Solver/positive").type, "yes/no");
		EXPECT_EQ(find(all, "Solver/iterations").type, "integer");
		EXPECT_TRUE(find(all, "Solver/iterations").integral);

		// One key on its own, also inside a block; an absent key has no description.
		Properties tree;
		s.configuration(&tree);
		const std::optional<ParameterDescription> type = describeParameter(tree, "Grid/type");
		ASSERT_TRUE(type);
		EXPECT_EQ(type->displayValue(type->value), "Float");
		EXPECT_FALSE(describeParameter(tree, "Grid/none"));
		EXPECT_FALSE(describeParameter(tree, "Nothing/type"));
	}

	TEST(ParameterDescription, EnumerationsTakeNamesInAnyCaseAndTheirCodes)
	{
		Settings s;
		const std::vector<ParameterDescription> all = describe(s);
		struct Case
		{
			const char* key;
			const char* given;
			std::optional<std::string> stored;
		};
		const Case cases[] = {
			// codes from the "keys" attribute
			{"mode", "fancy", "3"},
			{"mode", "PLAIN", "0"},
			{"mode", "3", "3"},
			{"mode", "1", std::nullopt},  // a code that no name has
			{"mode", "Fanciest", std::nullopt},
			// codes by position
			{"index", "right", "2"},
			{"index", "0", "0"},
			{"index", "3", std::nullopt},
			// names stored as text
			{"solver", "sart", "SART"},
			{"solver", "0", std::nullopt},
			// pixel types, typed or written by hand
			{"pixels", "float", "5126"},
			{"pixels", "5126", "5126"},
			{"pixels", "flaot", std::nullopt},
			{"Grid/type", "Double", "5130"},
			{"Grid/type", " hfloat ", "5131"},
			// not an enumeration: the text as given
			{"count", "abc", "abc"},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(std::string(c.key) + "=" + c.given);
			std::string error;
			const std::optional<std::string> stored = find(all, c.key).resolve(c.given, &error);
			EXPECT_EQ(stored, c.stored);
			if (!c.stored)
			{
				EXPECT_NE(error.find("is not one of the allowed values: "), std::string::npos) << error;
			}
		}
		std::string error;
		EXPECT_FALSE(find(all, "pixels").resolve("flaot", &error));
		EXPECT_EQ(error, "\"flaot\" is not one of the allowed values: Byte (5120), UByte (5121), Short (5122), UShort (5123), "
						 "Int (5124), UInt (5125), Float (5126), Double (5130), HFloat (5131)");
		EXPECT_EQ(find(all, "solver").choiceList(), "FDK, SART, none");
		EXPECT_EQ(find(all, "mode").displayValue("3"), "Fancy");
		EXPECT_EQ(find(all, "index").displayValue("1"), "Middle");
		EXPECT_EQ(find(all, "pixels").displayValue("5123"), "UShort");
		EXPECT_EQ(find(all, "mode").displayValue("7"), "7");
	}

	// What a panel needs beyond the type in words: vector components and whole numbers, optional values, a
	// text that names a file by its "type" attribute, and every attribute as written.
	TEST(ParameterDescription, ShapesOfTypedValuesAndTheRawAttributes)
	{
		struct Shapes : Configurable
		{
			Shapes()
			{
				p_folder.setAttribute("type", "OpenDirectory");
				p_scale.setAttribute("decimals", "3");
				p_scale.setAttribute("suffix", " mm");
			}
			Parameter<Eigen::Vector3d> p_origin{"origin", Eigen::Vector3d(1, 2, 3), this};
			Parameter<Eigen::Vector2i> p_size{"size", Eigen::Vector2i(4, 5), this};
			Parameter<Eigen::Vector4i> p_box{"box", Eigen::Vector4i(0, 0, 1, 1), this};
			Parameter<std::optional<int>> p_limit{"limit", std::nullopt, this};
			Parameter<std::optional<double>> p_gain{"gain", 2.5, this};
			Parameter<std::string> p_folder{"folder", "/tmp", this};
			Parameter<double> p_scale{"scale", 0.5, this};
			Parameter<int> p_count{"count", 3, this};
		} s;
		Properties tree;
		s.configuration(&tree);
		const auto& p = s.parameters();
		const std::vector<ParameterDescription> all = describeParameters(tree, std::vector<const ParameterBase*>(p.begin(), p.end()));
		struct Row
		{
			const char* key;
			std::string type;
			int components;
			bool integral;
			bool optional;
		};
		for (const Row& r : std::vector<Row>{{"origin", "3 numbers", 3, false, false},
											 {"size", "2 numbers", 2, true, false},
											 {"box", "4 numbers", 4, true, false},
											 {"limit", "integer", 0, true, true},
											 {"gain", "number", 0, false, true},
											 {"folder", "file path", 0, false, false},
											 {"scale", "number", 0, false, false},
											 {"count", "integer", 0, true, false}})
		{
			const ParameterDescription& d = find(all, r.key);
			EXPECT_EQ(d.type, r.type) << r.key;
			EXPECT_EQ(d.components, r.components) << r.key;
			EXPECT_EQ(d.integral, r.integral) << r.key;
			EXPECT_EQ(d.optional, r.optional) << r.key;
		}
		EXPECT_EQ(find(all, "limit").value, "");
		const Properties::Attributes expected{{"decimals", "3"}, {"suffix", " mm"}};
		EXPECT_EQ(find(all, "scale").attributes, expected);
	}

	// Whether an algorithm kept a given setting: numbers to a relative 1e-6, infinities exactly, NaN as NaN,
	// words and booleans without case.
	TEST(ParameterDescription, AKeptSettingIsTheGivenOneToRounding)
	{
		struct Case
		{
			const char* given;
			const char* kept;
			bool same;
		};
		const Case cases[] = {
			{"1.5", "1.5", true},
			{"1", "1.0000001", true},
			{"1", "1.1", false},
			{"inf", "inf", true},
			{"-inf", "-inf", true},
			{"inf", "0", false},
			{"0", "inf", false},
			{"-inf", "inf", false},
			{"inf", "1e308", false},
			{"nan", "nan", true},
			{"nan", "0", false},
			{"1 2", "1 2", true},
			{"1 2", "1", false},
			{"true", "1", true},
			{"FDK", "fdk", true},
		};
		for (const Case& c : cases)
			EXPECT_EQ(settingKeptAsGiven(c.given, c.kept), c.same) << "\"" << c.given << "\" against \"" << c.kept << "\"";
	}

	// The one check of a given value that the command line, settings files and the window's fields share:
	// yes/no words and choice names become the stored text, a text of another type is refused, and numbers
	// refuse NaN and infinity (unless the setting states it) and values beyond a held end of the range.
	TEST(ParameterDescription, OneCheckOfAGivenValue)
	{
		Settings s;
		const std::vector<ParameterDescription> all = describe(s);
		ParameterDescription frames = find(all, "count"); // range 1 to 99, default 7
		frames.maxFromInputs = "the number of frames";
		ParameterDescription unbounded = find(all, "weight");
		unbounded.max = "inf";
		struct Case
		{
			const ParameterDescription* d;
			const ParameterBase* typed;
			std::string given;
			std::optional<std::string> stored; // null: refused
			std::string why;                   // a piece of the reason, when refused
			bool inputsKnown = true;
		};
		const ParameterDescription& count = find(all, "count");
		const ParameterDescription& weight = find(all, "weight");
		const ParameterDescription& flag = find(all, "flag");
		const ParameterDescription& positive = find(all, "Solver/positive");
		const ParameterDescription& spacing = find(all, "Grid/spacing");
		const ParameterDescription& iterations = find(all, "Solver/iterations");
		const Case cases[] = {
			{&flag, &s.p_flag, "yes", "1", ""},
			{&flag, &s.p_flag, "Off", "0", ""},
			{&flag, &s.p_flag, "maybe", std::nullopt, "is not a valid value (a yes/no setting"},
			// A nested block's yes/no setting takes the same words without a typed parameter.
			{&positive, nullptr, "ON", "1", ""},
			{&positive, nullptr, "no", "0", ""},
			{&find(all, "mode"), &s.p_mode, "plain", "0", ""},
			{&count, &s.p_count, "1", "1", ""},
			{&count, &s.p_count, "99", "99", ""},
			{&count, &s.p_count, "100", std::nullopt, "lies outside the setting's range 1 to 99"},
			{&count, &s.p_count, "1.5", std::nullopt, "is not a valid value (an integer"},
			// A nested block's whole-number setting, without its typed parameter: the values it reads.
			{&iterations, nullptr, "12", "12", ""},
			{&iterations, nullptr, "-3", "-3", ""},
			{&iterations, nullptr, "2.5", std::nullopt, "\"2.5\" is not a valid value (an integer"},
			{&iterations, nullptr, "1e2", std::nullopt, "is not a valid value (an integer"},
			{&iterations, nullptr, "99999999999", std::nullopt, "is not a valid value (an integer"},
			{&weight, &s.p_weight, "nan", std::nullopt, "is not a number (NaN)"},
			{&weight, &s.p_weight, "inf", std::nullopt, "is infinite"},
			{&weight, &s.p_weight, "-inf", std::nullopt, "is infinite"},
			{&weight, &s.p_weight, "1e300", "1e300", ""},
			// An infinite end states infinity as a value; the other infinity is still refused.
			{&unbounded, &s.p_weight, "inf", "inf", ""},
			{&unbounded, &s.p_weight, "-inf", std::nullopt, "is infinite"},
			{&spacing, nullptr, "1 inf 2", std::nullopt, "number 2 of \"1 inf 2\" is infinite"},
			{&spacing, nullptr, "1 nan 2", std::nullopt, "number 2 of \"1 nan 2\" is not a number (NaN)"},
			// An end the inputs set holds on the real inputs, not on stand-ins, and never against the default.
			{&frames, &s.p_count, "100", std::nullopt, "lies outside the setting's range 1 to 99 (the number of frames)"},
			{&frames, &s.p_count, "100", "100", "", false},
			{&frames, &s.p_count, "0", std::nullopt, "lies outside the setting's range 1 to the number of frames (depends on the inputs)", false},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.d->key + "=" + c.given + (c.inputsKnown ? "" : " on stand-ins"));
			ParameterDescription::CheckOptions options;
			options.inputsKnown = c.inputsKnown;
			std::string why;
			const std::optional<std::string> stored = c.d->check(c.given, c.typed, why, options);
			EXPECT_EQ(stored, c.stored) << why;
			if (!c.stored)
			{
				EXPECT_NE(why.find(c.why), std::string::npos) << why;
			}
		}
		// The default beyond an end the inputs set is the algorithm's own value for any inputs: taken.
		ParameterDescription small = frames;
		small.max = "3";
		std::string why;
		EXPECT_EQ(small.check("7", &s.p_count, why), "7") << why;
		EXPECT_EQ(small.check("8", &s.p_count, why), std::nullopt);
		EXPECT_EQ(why, "\"8\" lies outside the setting's range 1 to 3 (the number of frames)");
		// Without the range, only the type and the words are checked (a settings file's first reading).
		ParameterDescription::CheckOptions typeOnly;
		typeOnly.range = false;
		EXPECT_EQ(count.check("1000", &s.p_count, why, typeOnly), "1000") << why;
	}
}

namespace ParameterDescriptionTest
{
	// Blanks around a value (an editor's indentation in a settings file, a quoted command-line word) are not
	// part of it for any kind that has a fixed spelling; free text and file paths keep them, since a blank
	// may belong to a name. Before, " 16 " was refused as an integer, " yes" as yes/no and " 1 2 3" as a list,
	// while " Float" was taken as a choice.
	TEST(ParameterDescription, BlanksAroundAValueAreNotPartOfIt)
	{
		Settings s;
		const std::vector<ParameterDescription> all = describe(s);
		ParameterDescription text;
		text.key = "comment";
		text.type = "text";
		ParameterDescription path = text;
		path.type = "file path";
		struct Case
		{
			const ParameterDescription* d;
			const ParameterBase* typed;
			std::string given;
			std::optional<std::string> stored;
		};
		const Case cases[] = {
			{&find(all, "count"), &s.p_count, " 16 ", "16"},
			{&find(all, "count"), &s.p_count, "\n\t\t16\n\t", "16"},
			{&find(all, "Solver/iterations"), nullptr, " 3", "3"},
			{&find(all, "weight"), &s.p_weight, "  0.5\n", "0.5"},
			{&find(all, "flag"), &s.p_flag, " yes", "1"},
			{&find(all, "flag"), &s.p_flag, "\n  off\n", "0"},
			{&find(all, "Solver/positive"), nullptr, " no ", "0"},
			{&find(all, "mode"), &s.p_mode, " Plain ", "0"},
			{&find(all, "index"), &s.p_index, "\tRight\n", "2"},
			{&find(all, "solver"), &s.p_solver, " SART ", "SART"},
			{&find(all, "pixels"), &s.p_pixels, " Float\n", "5126"},
			{&find(all, "Grid/spacing"), nullptr, "\n  1 0.5 2\n", "1 0.5 2"},
			// Blanks inside a value still separate its words; a value of blanks alone stays refused.
			{&find(all, "count"), &s.p_count, " 1 6 ", std::nullopt},
			{&find(all, "count"), &s.p_count, "   ", std::nullopt},
			{&find(all, "flag"), &s.p_flag, " ", std::nullopt},
			// The range is checked on the value without its blanks.
			{&find(all, "count"), &s.p_count, " 100 ", std::nullopt},
			{&text, nullptr, " a name ", " a name "},
			{&path, nullptr, " /tmp/a b.txt ", " /tmp/a b.txt "},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.d->key + "=\"" + c.given + "\"");
			std::string why;
			EXPECT_EQ(c.d->check(c.given, c.typed, why), c.stored) << why;
		}
	}
}
