/*
 * Checks how a Parameter holds a value, signals changes and passes through a Properties tree. The
 * tests write with configuration() and read with configure(), usually into a second parameter that
 * starts from another value, so a read that did nothing would show. A ChangeCounter attached
 * beforehand tells how often the value was taken as changed, and a LogRecorder collects the
 * warnings. The later tests turn to deprecated names, unreadable entries, attributes, copying,
 * moving and the reset to the default.
 */
#include "host/core/Configurable.h"
#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/ParamType.h"
#include "host/core/Parameter.h"
#include "host/core/Properties.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace Ostrelan;

namespace ParameterTest
{
	namespace
	{
		// The tree holds a Choice as its integer code, so Third is read back as 2.
		enum class Choice : int
		{
			First = 0,
			Second = 1,
			Third = 2
		};

		/// Counts the change signals of a parameter.
		struct ChangeCounter
		{
			// The lambda keeps a pointer to this counter, so the counter must stay where it was
			// built and exist for as long as the parameter can still signal. Changes made before
			// it is attached are not counted.
			explicit ChangeCounter(ParameterBase& p) { p.signalValueChanged.connect(nullptr, [this] { ++count; }); }
			int count = 0;
		};

		/// Writes a parameter holding `changed` (initial value `initial`) and reads it into a fresh one.
		template <typename T>
		void expectRoundTrip(const T& initial, const T& changed)
		{
			// `initial` becomes the default as well as the first value, and it must differ from
			// `changed`, or the count of one below cannot be reached.
			Parameter<T> written("key", initial);
			written = changed;
			Properties tree;
			written.configuration(&tree);

			// Starts from `initial`, so that an entry which failed to load would leave the old
			// value and a count of 0.
			Parameter<T> read("key", initial);
			ChangeCounter counter(read);
			read.configure(&tree);
			EXPECT_FALSE(detail::valueDiffers(read.value(), changed)) << "value of " << typeid(T).name();
			EXPECT_EQ(counter.count, 1) << typeid(T).name();

			T storedDefault{};
			// The default must be present even when it is an empty optional: for T =
			// optional<double> and nullopt the tree still has to answer true here.
			ASSERT_TRUE(tree.paramDefault("key", storedDefault)) << typeid(T).name();
			EXPECT_FALSE(detail::valueDiffers(storedDefault, initial)) << "default of " << typeid(T).name();

			// Reading the same value again is no change.
			read.configure(&tree);
			EXPECT_EQ(counter.count, 1) << typeid(T).name();
		}
	}

	TEST(Parameter, TypedRoundTripsThroughProperties)
	{
		expectRoundTrip<bool>(false, true);
		expectRoundTrip<int>(-1, 123456789);
		expectRoundTrip<float>(0.5f, 0.1f);
		// 0.1 + 0.2 is 0.30000000000000004 as a double; text with fewer than 17 significant digits
		// would read back as a neighbouring number.
		expectRoundTrip<double>(0.0, 0.1 + 0.2);
		// The smallest positive double, about 4.9e-324, which becomes 0 if denormal numbers are
		// dropped on the way.
		expectRoundTrip<double>(1.0, std::numeric_limits<double>::denorm_min());
		// Commas, semicolons, quotes and a line break must stay part of one string and not act as
		// separators.
		expectRoundTrip<std::string>("", "a, b; c \"quoted\"\nnext line");
		expectRoundTrip<std::optional<std::string>>(std::nullopt, std::string("text"));
		expectRoundTrip<std::optional<double>>(std::nullopt, 2.25);
		// 18446744073709551615 fits neither a signed 64-bit integer nor, exactly, a double, so a
		// detour through either would change it.
		expectRoundTrip<std::optional<uint64_t>>(std::nullopt, std::numeric_limits<uint64_t>::max());
		expectRoundTrip<std::optional<std::vector<float>>>(std::nullopt, std::vector<float>{1.5f, -2.0f});
		expectRoundTrip<Eigen::Vector2d>(Eigen::Vector2d::Zero(), Eigen::Vector2d(1.0 / 3.0, -2.0));
		expectRoundTrip<Eigen::Vector3d>(Eigen::Vector3d::Zero(), Eigen::Vector3d(1e-300, 2e300, -0.0625));
		expectRoundTrip<Eigen::Vector2i>(Eigen::Vector2i(-1, -1), Eigen::Vector2i(7, -8));
		Eigen::Matrix4d m;
		// Fills row i / 4, column i % 4 with sqrt(i + 2): i = 1 puts sqrt(3) at (0, 1) and i = 4
		// puts sqrt(6) at (1, 0). The sixteen entries all differ, so swapped rows and columns
		// would be noticed.
		for (int i = 0; i < 16; ++i)
			m(i / 4, i % 4) = std::sqrt(static_cast<double>(i + 2));
		expectRoundTrip<Eigen::Matrix4d>(Eigen::Matrix4d::Identity(), m);
		expectRoundTrip<std::vector<bool>>({}, {true, false, true});
		expectRoundTrip<std::vector<double>>({}, {0.1, -1e-20, 3.0});
		// Default and value differ in length, so the read has to resize the list and not just
		// overwrite its elements.
		expectRoundTrip<std::vector<int>>({1}, {4, -5, 6});
		expectRoundTrip<std::vector<Eigen::Vector2d>>({}, {Eigen::Vector2d(1, 2), Eigen::Vector2d(0.3, 0.4)});
		expectRoundTrip<std::vector<Eigen::Vector3d>>({}, {Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(0.1, 0.2, 0.3)});
		expectRoundTrip<PropertiesDetail::PairList>({}, {{1.0, 2.0}, {0.7, -0.1}});
		expectRoundTrip<PixelType>(PixelType::Float, PixelType::UShort);
		expectRoundTrip<Filesystem::Path>(Filesystem::Path(), Filesystem::Path("/data/a b/matrices.txt"));
		expectRoundTrip<Choice>(Choice::First, Choice::Third);
	}

	TEST(Parameter, OptionalWithoutValueIsWrittenEmptyAndReadBack)
	{
		// The default stays 4.0 while the value is cleared, so the tree receives an entry with a
		// default but an empty value.
		Parameter<std::optional<double>> written("seed", 4.0);
		written = std::nullopt;
		Properties tree;
		written.configuration(&tree);

		// Holds 1.0 at first: were the empty entry taken for a missing one, the value would remain
		// 1.0 and no signal would come.
		Parameter<std::optional<double>> read("seed", 1.0);
		ChangeCounter counter(read);
		read.configure(&tree);
		EXPECT_FALSE(read.value().has_value());
		EXPECT_EQ(counter.count, 1);
	}

	TEST(Parameter, ChangeSignalOnlyOnRealChange)
	{
		const double nan = std::numeric_limits<double>::quiet_NaN();
		Parameter<double> d("d", 1.0);
		ChangeCounter dc(d);
		d = 1.0;
		EXPECT_EQ(dc.count, 0);
		d = 2.0;
		EXPECT_EQ(dc.count, 1);
		d = nan;
		d = nan; // NaN is never equal to anything, itself included
		// One signal for 2.0, one for 2.0 to NaN and one for NaN to NaN make three.
		EXPECT_EQ(dc.count, 3);

		Parameter<Eigen::Vector3d> v("v", Eigen::Vector3d(1, 2, 3));
		ChangeCounter vc(v);
		v = Eigen::Vector3d(1, 2, 3);
		EXPECT_EQ(vc.count, 0);
		v = Eigen::Vector3d(1, 2, 4);
		EXPECT_EQ(vc.count, 1);
		// A single NaN component is enough to make the whole vector differ, so both assignments
		// signal and the count goes from 1 to 3.
		v = Eigen::Vector3d(1, nan, 4);
		v = Eigen::Vector3d(1, nan, 4);
		EXPECT_EQ(vc.count, 3);

		Parameter<std::vector<int>> list("l", {1, 2});
		ChangeCounter lc(list);
		list = std::vector<int>{1, 2};
		// A longer list is a change even though its first elements match; the next line keeps the
		// length and changes one element.
		list = std::vector<int>{1, 2, 0};
		list = std::vector<int>{1, 3, 0};
		EXPECT_EQ(lc.count, 2);

		Parameter<std::optional<double>> o("o", std::nullopt);
		ChangeCounter oc(o);
		o = std::nullopt;
		EXPECT_EQ(oc.count, 0);
		o = 0.0; // engaging counts even though the value is 0
		o = 0.0;
		o = std::nullopt;
		EXPECT_EQ(oc.count, 2);

		Parameter<std::string> s("s", "a");
		ChangeCounter sc(s);
		// setValue() follows the same rule as assignment: the equal "a" is silent, "b" signals.
		s.setValue("a");
		s.setValue("b");
		EXPECT_EQ(sc.count, 1);
	}

	TEST(Parameter, ConfigureFromNaNFiresEveryTime)
	{
		Properties tree;
		tree.setParam("d", std::numeric_limits<double>::quiet_NaN());
		Parameter<double> d("d", 0.0);
		ChangeCounter counter(d);
		d.configure(&tree);
		d.configure(&tree);
		EXPECT_TRUE(std::isnan(d.value()));
		EXPECT_EQ(counter.count, 2);
	}

	TEST(Parameter, DeprecatedNames)
	{
		LogRecorder rec(0);
		const std::string warningA = "Using deprecated parameter name 'oldA'. Please use: 'key' instead.";

		struct Case
		{
			const char* what;
			std::vector<std::pair<std::string, int>> entries;
			int expected;
			int warnings;
			bool fires;
		};
		// Every case starts from the value 5. The last one separates warning from signal: the old
		// name is used, hence a warning, but it brings 5 again, hence no signal.
		const std::vector<Case> cases = {
			{"neither key nor deprecated name", {{"other", 9}}, 5, 0, false},
			{"key and deprecated name: key wins silently", {{"key", 1}, {"oldA", 2}}, 1, 0, true},
			{"both deprecated names: the first wins", {{"oldA", 2}, {"oldB", 3}}, 2, 1, true},
			{"only the second deprecated name", {{"oldB", 3}}, 3, 1, true},
			{"deprecated name holding the current value", {{"oldA", 5}}, 5, 1, false},
		};
		for (const auto& c : cases)
		{
			// The recorder is shared by all cases, so records of the case before would otherwise
			// be counted again.
			rec.clear();
			Properties tree;
			for (const auto& [k, v] : c.entries)
				tree.setParam(k, v);
			Parameter<int> p("key", 5);
			// The order of these calls is the order of the search: with both names in the tree,
			// oldA gives 2 and oldB is not used.
			p.addDeprecatedName("oldA");
			p.addDeprecatedName("oldB");
			ChangeCounter counter(p);
			p.configure(&tree);
			EXPECT_EQ(p.value(), c.expected) << c.what;
			EXPECT_EQ(counter.count, c.fires ? 1 : 0) << c.what;
			EXPECT_EQ(static_cast<int>(rec.count("Core.Parameter")), c.warnings) << c.what;
		}

		rec.clear();
		Properties tree;
		tree.setParam("oldA", 2);
		tree.setParam("oldB", 3);
		Parameter<int> p("key", 5);
		p.addDeprecatedName("oldA");
		p.addDeprecatedName("oldB");
		p.configure(&tree);
		ASSERT_EQ(rec.records().size(), 1u);
		EXPECT_EQ(rec.records()[0].level, 3);
		EXPECT_EQ(rec.records()[0].category, "Core.Parameter");
		EXPECT_EQ(rec.records()[0].text, warningA);
	}

	TEST(Parameter, DeprecatedNameThatDoesNotParseIsSkipped)
	{
		LogRecorder rec(0);
		Properties tree;
		// The entry exists but cannot become an int, so the search goes on to oldB and its 7.
		tree.setParam("oldA", std::string("not a number"));
		tree.setParam("oldB", 7);
		Parameter<int> p("key", 5);
		p.addDeprecatedName("oldA");
		p.addDeprecatedName("oldB");
		p.configure(&tree);
		EXPECT_EQ(p.value(), 7);
		EXPECT_TRUE(rec.contains(3, "Core.Parameter", "Using deprecated parameter name 'oldB'. Please use: 'key' instead."));
	}

	TEST(Parameter, ConfigurationWritesValueDefaultTypeAndAttributes)
	{
		Parameter<Choice> p("mode", Choice::Second);
		p = Choice::Third;
		p.setParamType(PropertiesDetail::TypeChoice);
		p.setAttribute("values", "First, Second, Third");
		p.setAttribute("hidden", "true");
		Properties tree;
		p.configuration(&tree);

		// -1 is no code of Choice, so a read that left the variables alone would fail the
		// comparisons below.
		int value = -1, def = -1;
		EXPECT_TRUE(tree.param("mode", value));
		EXPECT_TRUE(tree.paramDefault("mode", def));
		EXPECT_EQ(value, 2);
		EXPECT_EQ(def, 1);
		EXPECT_EQ(tree.paramType("mode"), 8);
		const Properties::Attributes expected = {{"hidden", "true"}, {"values", "First, Second, Third"}};
		EXPECT_EQ(tree.paramAttributes("mode"), expected);

		// Without the write-default flag and with type 0: the value alone, no type.
		Parameter<double> q("count", 3);
		q.setWriteDefault(false);
		q = 4;
		Properties tree2;
		q.configuration(&tree2);
		double v = 0;
		EXPECT_TRUE(tree2.param("count", v));
		EXPECT_EQ(v, 4);
		EXPECT_FALSE(tree2.paramDefault("count", v));
		EXPECT_EQ(tree2.paramType("count"), 0);
		EXPECT_TRUE(tree2.paramAttributes("count").empty());

		// Yes/no and whole-number parameters write their type from construction (a nested block is read
		// from its entries alone); another type given later replaces it.
		Parameter<bool> yes("yes", true);
		Parameter<int> whole("whole", 2);
		Parameter<int> choice("choice", 0);
		// Replaces the whole-number type that an int parameter has from construction.
		choice.setParamType(PropertiesDetail::TypeChoice);
		Properties tree3;
		for (const ParameterBase* p : std::initializer_list<const ParameterBase*>{&yes, &whole, &choice})
			p->configuration(&tree3);
		EXPECT_EQ(tree3.paramType("yes"), PropertiesDetail::TypeBool);
		EXPECT_EQ(tree3.paramType("whole"), PropertiesDetail::TypeInt);
		EXPECT_EQ(tree3.paramType("choice"), PropertiesDetail::TypeChoice);

		// Null trees are ignored.
		q.configuration(nullptr);
		q.configure(nullptr);
		EXPECT_EQ(q.value(), 4);
	}

	TEST(Parameter, ChoiceCodeOutsideTheEnumerationIsStored)
	{
		LogRecorder rec(0);
		Properties tree;
		// Choice has the fixed underlying type int, so 17 is a valid value of it although no
		// enumerator has that number; it is kept without a log record.
		tree.setParam("mode", 17);
		Parameter<Choice> p("mode", Choice::First);
		p.configure(&tree);
		EXPECT_EQ(static_cast<int>(p.value()), 17);
		EXPECT_EQ(rec.records().size(), 0u);
	}

	TEST(Parameter, UnreadableEntryCountsAsMissing)
	{
		Properties tree;
		tree.setParam("v", Eigen::Vector2d(1, 2));
		// 2.5 is not rounded to fit an int, just as two components do not fill a vector of three:
		// the parameters keep their values and stay silent.
		tree.setParam("i", 2.5);
		Parameter<Eigen::Vector3d> v("v", Eigen::Vector3d(7, 8, 9));
		Parameter<int> i("i", 4);
		ChangeCounter vc(v), ic(i);
		v.configure(&tree);
		i.configure(&tree);
		EXPECT_EQ(v.value(), Eigen::Vector3d(7, 8, 9));
		EXPECT_EQ(i.value(), 4);
		EXPECT_EQ(vc.count + ic.count, 0);
	}

	TEST(Parameter, MinMaxTextsUsePrintfFixed)
	{
		Parameter<float> p("ratio", 0.5f);
		p.setMinMax<float>(0.0f, 0.5f);
		EXPECT_EQ(p.attribute("min"), "0.000000");
		EXPECT_EQ(p.attribute("max"), "0.500000");
		// Overwrites both texts; an int is printed without decimals, so 999 gives "999" where 0.5f
		// gave "0.500000".
		p.setMinMax<int>(1, 999);
		EXPECT_EQ(p.attribute("max"), "999");
		EXPECT_EQ(p.attribute("absent"), "");
	}

	TEST(Parameter, CopyAndMoveAssignmentAlwaysFireOnce)
	{
		Parameter<int> a("a", 1);
		a.setAttribute("label", "A");
		a.setParamType(3);
		Parameter<int> b("b", 1);
		ChangeCounter bc(b);
		// Assigning a whole parameter takes over value, attributes and type but not the name.
		// Unlike assigning a plain value, it does not look for a difference first.
		b = a; // equal value: still one signal
		EXPECT_EQ(bc.count, 1);
		EXPECT_EQ(b.name(), "b");
		EXPECT_EQ(b.attribute("label"), "A");
		EXPECT_EQ(b.paramType(), 3);

		Parameter<int> c("c", 1);
		ChangeCounter cc(c);
		c = std::move(a);
		EXPECT_EQ(cc.count, 1);
		EXPECT_EQ(c.attribute("label"), "A");
		EXPECT_TRUE(a.attributes().empty()); // moved away
		EXPECT_EQ(a.name(), "a");
	}

	TEST(Parameter, CopyAndMoveConstruction)
	{
		Parameter<Choice> a("mode", Choice::Second);
		a.addDeprecatedName("oldMode");
		a.setAttribute("values", "x, y, z");
		a.setParamType(8);
		// Makes the value differ from the default, so the copies below must carry Third and Second
		// separately.
		a = Choice::Third;

		Parameter<Choice> copy(a);
		EXPECT_EQ(copy.name(), "mode");
		EXPECT_EQ(copy.value(), Choice::Third);
		EXPECT_EQ(copy.defaultValue(), Choice::Second);
		EXPECT_EQ(copy.deprecatedNames(), std::vector<std::string>{"oldMode"});
		EXPECT_EQ(copy.attribute("values"), "x, y, z");
		EXPECT_EQ(copy.paramType(), 8);
		EXPECT_EQ(copy.parent(), nullptr);

		Parameter<Choice> moved(std::move(a));
		EXPECT_EQ(moved.value(), Choice::Third);
		EXPECT_EQ(moved.defaultValue(), Choice::Second);
		EXPECT_EQ(moved.attribute("values"), "x, y, z");
		EXPECT_EQ(moved.deprecatedNames(), std::vector<std::string>{"oldMode"});
		EXPECT_TRUE(a.attributes().empty());
	}

	TEST(Parameter, ResetToDefault)
	{
		Parameter<double> p("p", 1.5);
		// Done before the counter is attached, so that the reset is the one change counted.
		p = 3.0;
		ChangeCounter counter(p);
		p.resetToDefault();
		EXPECT_EQ(p.value(), 1.5);
		EXPECT_EQ(counter.count, 1);
		// Without a default there is nothing to return to, and resetToDefault() leaves the 2.0 in
		// place.
		p.setDefaultValue(std::nullopt);
		p = 2.0;
		p.resetToDefault();
		EXPECT_EQ(p.value(), 2.0);
	}
}
