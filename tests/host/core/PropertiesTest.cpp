/*
 * Exercises a keyed store of typed values, with attributes and nested blocks, through its public
 * calls. Values go in through setParam and come back through param, which reports success by its
 * return value and fills a reference. Two helpers cover the two outcomes of a read: readBack
 * expects success and hands over the value, refuses expects failure and an unchanged target. The
 * later tests build on these for nested blocks, deep copies and merging. Each test creates its own
 * Properties objects, so no stored value carries over from one test to the next.
 */
#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace Ostrelan;

namespace
{
	// A failed read is recorded with the key but does not stop the test, because EXPECT_TRUE is
	// non-fatal. The caller then goes on with whatever value held, so a second mismatch for the
	// same key may follow from the first.
	template <typename T>
	T readBack(const Properties& p, const std::string& key)
	{
		T value{};
		EXPECT_TRUE(p.param(key, value)) << key;
		return value;
	}

	/// True when reading `key` as T fails and leaves the target untouched.
	template <typename T>
	bool refuses(const Properties& p, const std::string& key, const T& sentinel)
	{
		// The sentinel has to differ from anything a partial read could leave behind, or a target
		// that was written before the failure would go unnoticed.
		T value = sentinel;
		const bool ok = p.param(key, value);
		return !ok && value == sentinel;
	}
}

TEST(Properties, TypedValuesRoundTrip)
{
	Properties p;
	Eigen::Matrix4d m;
	// Fills row by row: i = 6 goes to row 1, column 2 with the value 1/9. All sixteen entries
	// differ, so a transposed read cannot compare equal.
	for (int i = 0; i < 16; ++i)
		m(i / 4, i % 4) = 1.0 / (i + 3);
	const std::vector<Eigen::Vector3d> points = {{1, 2, 3}, {0.1, 0.2, 0.3}};
	const std::vector<Eigen::Vector2d> points2 = {{1, 2}, {-0.5, 1e-9}};
	const std::vector<std::pair<double, double>> pairs = {{1, 2}, {3.25, -4}};

	p.setParam("bool", true);
	// The smallest 32-bit int, written as a difference because 2147483648 on its own does not fit
	// an int literal.
	p.setParam("int", -2147483647 - 1);
	p.setParam("uint64", std::numeric_limits<uint64_t>::max());
	p.setParam("float", 0.1f);
	p.setParam("double", 0.1);
	// The smallest positive double. Rounding it or flushing it to zero on the way through the
	// store would show here.
	p.setParam("tiny", std::numeric_limits<double>::denorm_min());
	// Commas and semicolons separate elements in lists, so a plain string containing them must
	// come back whole, quotes included.
	p.setParam("string", std::string("some, text; with \"quotes\""));
	// A const char* converts to bool by a standard conversion, which C++ prefers over building a
	// std::string. The literal therefore needs its own check that it is kept as text and not as
	// true.
	p.setParam("literal", "from a literal");
	p.setParam("path", Filesystem::Path("/tmp/a b/c.txt"));
	p.setParam("pixel", PixelType::HFloat);
	p.setParam("v2d", Eigen::Vector2d(0.1, 0.2));
	p.setParam("v3d", Eigen::Vector3d(1.0 / 3, 2.0 / 3, -1));
	p.setParam("v3f", Eigen::Vector3f(0.1f, 0.2f, 0.3f));
	p.setParam("v2i", Eigen::Vector2i(1, -2));
	p.setParam("v3i", Eigen::Vector3i(1, 2, 3));
	p.setParam("v4i", Eigen::Vector4i(4, 3, 2, 1));
	p.setParam("m4d", m);
	p.setParam("doubles", std::vector<double>{0.1, 0.2, 1e300});
	p.setParam("ints", std::vector<int>{-1, 0, 1});
	p.setParam("bools", std::vector<bool>{true, false});
	p.setParam("points", points);
	p.setParam("points2", points2);
	p.setParam("pairs", pairs);
	// An empty list still counts as a present value: reading it has to succeed and yield no
	// elements, unlike reading an absent key.
	p.setParam("empty", std::vector<double>{});

	EXPECT_EQ(readBack<bool>(p, "bool"), true);
	EXPECT_EQ(readBack<int>(p, "int"), -2147483647 - 1);
	EXPECT_EQ(readBack<uint64_t>(p, "uint64"), std::numeric_limits<uint64_t>::max());
	EXPECT_EQ(readBack<float>(p, "float"), 0.1f);
	EXPECT_EQ(readBack<double>(p, "double"), 0.1);
	EXPECT_EQ(readBack<double>(p, "tiny"), std::numeric_limits<double>::denorm_min());
	EXPECT_EQ(readBack<std::string>(p, "string"), "some, text; with \"quotes\"");
	EXPECT_EQ(readBack<std::string>(p, "literal"), "from a literal");
	EXPECT_EQ(readBack<Filesystem::Path>(p, "path"), Filesystem::Path("/tmp/a b/c.txt"));
	EXPECT_EQ(readBack<PixelType>(p, "pixel"), PixelType::HFloat);
	EXPECT_EQ(readBack<Eigen::Vector2d>(p, "v2d"), Eigen::Vector2d(0.1, 0.2));
	EXPECT_EQ(readBack<Eigen::Vector3d>(p, "v3d"), Eigen::Vector3d(1.0 / 3, 2.0 / 3, -1));
	EXPECT_EQ(readBack<Eigen::Vector3f>(p, "v3f"), Eigen::Vector3f(0.1f, 0.2f, 0.3f));
	EXPECT_EQ(readBack<Eigen::Vector2i>(p, "v2i"), Eigen::Vector2i(1, -2));
	EXPECT_EQ(readBack<Eigen::Vector3i>(p, "v3i"), Eigen::Vector3i(1, 2, 3));
	EXPECT_EQ(readBack<Eigen::Vector4i>(p, "v4i"), Eigen::Vector4i(4, 3, 2, 1));
	EXPECT_EQ(readBack<Eigen::Matrix4d>(p, "m4d"), m);
	EXPECT_EQ(readBack<std::vector<double>>(p, "doubles"), (std::vector<double>{0.1, 0.2, 1e300}));
	EXPECT_EQ(readBack<std::vector<int>>(p, "ints"), (std::vector<int>{-1, 0, 1}));
	EXPECT_EQ(readBack<std::vector<bool>>(p, "bools"), (std::vector<bool>{true, false}));
	EXPECT_EQ(readBack<std::vector<Eigen::Vector3d>>(p, "points"), points);
	EXPECT_EQ(readBack<std::vector<Eigen::Vector2d>>(p, "points2"), points2);
	EXPECT_EQ((readBack<std::vector<std::pair<double, double>>>(p, "pairs")), pairs);
	EXPECT_TRUE(readBack<std::vector<double>>(p, "empty").empty());

	// The matrix is stored row by row.
	EXPECT_EQ(readBack<std::vector<double>>(p, "m4d")[1], m(0, 1));

	// Special floating-point values.
	p.setParam("nan", std::numeric_limits<double>::quiet_NaN());
	p.setParam("inf", -std::numeric_limits<double>::infinity());
	// NaN compares unequal even to itself, so EXPECT_EQ could not pass here.
	EXPECT_TRUE(std::isnan(readBack<double>(p, "nan")));
	EXPECT_EQ(readBack<double>(p, "inf"), -std::numeric_limits<double>::infinity());
}

TEST(Properties, DoublesRoundTripExactly)
{
	// A fixed pseudo-random walk over many magnitudes.
	Properties p;
	uint64_t state = 12345;
	for (int i = 0; i < 2000; ++i)
	{
		// A linear congruential step. Unsigned overflow wraps modulo 2^64 by definition, so the
		// sequence is the same on every platform.
		state = state * 6364136223846793005ull + 1442695040888963407ull;
		// Dropping 11 of 64 bits leaves 53, as many as a double's significand holds, so the
		// conversion is exact and the quotient lies in [0, 1).
		const double mantissa = static_cast<double>(state >> 11) / static_cast<double>(1ull << 53);
		// The exponent runs from -300 to 299. The lowest bit picks the sign, and as an odd
		// multiplier plus an odd increment flips that bit at each step, the signs alternate.
		const double value = std::ldexp(mantissa, static_cast<int>(state % 600) - 300) * ((state & 1) ? -1 : 1);
		p.setParam("x", value);
		double back = 0;
		// The fatal ASSERT forms end the test at the first mismatch, so one systematic error does
		// not produce thousands of reports.
		ASSERT_TRUE(p.param("x", back));
		ASSERT_EQ(back, value) << i;
		float f = static_cast<float>(value);
		// Exponents up to 299 go far beyond the float range of about 3.4e38. Such values become
		// infinite and are skipped, while very small ones shrink to denormals or zero and are
		// still tested.
		if (std::isfinite(f))
		{
			p.setParam("f", f);
			float fb = 0;
			ASSERT_TRUE(p.param("f", fb));
			ASSERT_EQ(fb, f);
		}
	}
}

TEST(Properties, ReadingRefusesTextOfAnotherShape)
{
	Properties p;
	p.setParam("v2", Eigen::Vector2d(1, 2));
	p.setParam("v3", Eigen::Vector3d(1, 2, 3));
	p.setParam("frac", 2.5);
	p.setParam("big", 1e300);
	p.setParam("word", std::string("abc"));
	p.setParam("neg", -1);
	p.setParam("int", 7);
	p.setParam("badList", std::string("1,,2"));
	p.setParam("trailing", std::string("1 2,"));
	p.setParam("pixelBad", 1234);
	p.setParam("twoThenThree", std::string("1 2; 3 4 5"));

	EXPECT_TRUE(refuses(p, "v2", Eigen::Vector3d(9, 9, 9)));
	// Too many components are refused just like too few: three numbers are not cut down to two.
	EXPECT_TRUE(refuses(p, "v3", Eigen::Vector2d(9, 9)));
	EXPECT_TRUE(refuses(p, "v3", Eigen::Vector4i(9, 9, 9, 9)));
	// 2.5 is not truncated to 2; a fraction makes the integer read fail.
	EXPECT_TRUE(refuses(p, "frac", 9));
	// 1e300 exceeds the largest float, and the read has to fail instead of returning infinity.
	EXPECT_TRUE(refuses(p, "big", 9.0f));
	EXPECT_TRUE(refuses(p, "big", 9));
	EXPECT_TRUE(refuses(p, "word", 9.0));
	EXPECT_TRUE(refuses(p, "word", true));
	// -1 must not wrap to 18446744073709551615.
	EXPECT_TRUE(refuses(p, "neg", uint64_t{9}));
	EXPECT_TRUE(refuses(p, "badList", std::vector<int>{9}));
	EXPECT_TRUE(refuses(p, "trailing", std::vector<double>{9}));
	EXPECT_TRUE(refuses(p, "pixelBad", PixelType::Float));
	// The first row "1 2" is a valid Vector2d and only the second has a number too many. The empty
	// sentinel shows that the good row is not left in the target.
	EXPECT_TRUE(refuses(p, "twoThenThree", std::vector<Eigen::Vector2d>{}));
	EXPECT_TRUE(refuses(p, "absent", 9));

	// Wider readings that are sound.
	EXPECT_EQ(readBack<double>(p, "int"), 7.0);
	EXPECT_EQ(readBack<std::string>(p, "frac"), "2.5");
	// A std::vector takes any number of elements, so a fixed-size vector can be read as a list,
	// although it cannot be read as a fixed vector of another size.
	EXPECT_EQ(readBack<std::vector<double>>(p, "v3").size(), 3u);
	p.setParam("text", std::string(" 1, 2 ,3 "));
	// Blanks around the commas and at both ends are ignored.
	EXPECT_EQ(readBack<Eigen::Vector3i>(p, "text"), Eigen::Vector3i(1, 2, 3));
	p.setParam("flag", std::string("True"));
	EXPECT_TRUE(readBack<bool>(p, "flag"));
}

TEST(Properties, KeysAndRemoval)
{
	Properties p("root");
	p.setParam("b", 1);
	p.setParam("a", 2);
	p.setParam("c", 3);
	EXPECT_EQ(p.name(), "root");
	// Names come back sorted, not in the insertion order b, a, c.
	EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"a", "b", "c"}));
	EXPECT_TRUE(p.contains("a"));
	EXPECT_TRUE(p.removeParam("a"));
	EXPECT_FALSE(p.removeParam("a"));
	EXPECT_FALSE(p.contains("a"));

	// Writing a value keeps default, type and attributes.
	p.setParam("b", 5, 1);
	p.setParamType("b", 3);
	p.setParamAttributes("b", "min: 0");
	p.setParam("b", 6);
	// Starts at 0 so that a call that returned true without writing would fail the comparison with
	// 1.
	int def = 0;
	EXPECT_TRUE(p.paramDefault("b", def));
	EXPECT_EQ(def, 1);
	EXPECT_EQ(p.paramType("b"), 3);
	EXPECT_EQ(p.paramAttributes("b").size(), 1u);

	// Type and attributes need an existing key.
	EXPECT_FALSE(p.setParamType("missing", 8));
	EXPECT_FALSE(p.setParamAttributes("missing", "hidden: true"));
	// The two refused calls must not create the key as a side effect.
	EXPECT_FALSE(p.contains("missing"));
	EXPECT_EQ(p.paramType("missing"), 0);
}

TEST(Properties, SlashKeysAddressSubBlocks)
{
	Properties p;
	p.setParam("Geometry/angle", 12.5);
	// Writing through a path creates the blocks it needs: Detector inside the Geometry block that
	// the line before brought into being.
	p.setParam("Geometry/Detector/width", 640);
	ASSERT_NE(p.subProperties("Geometry"), nullptr);
	EXPECT_EQ(readBack<double>(*p.subProperties("Geometry"), "angle"), 12.5);
	EXPECT_EQ(readBack<int>(p, "Geometry/Detector/width"), 640);
	// Here angle is a parameter and not a block, so a path that continues past it finds nothing.
	EXPECT_FALSE(p.contains("Geometry/angle/x"));
	EXPECT_FALSE(p.contains("Other/angle"));
	// Only a block's own parameters are listed; both values live further down, so the root has
	// none.
	EXPECT_TRUE(p.paramNames().empty());
	EXPECT_TRUE(p.setParamAttributes("Geometry/angle", "min: 0"));
	EXPECT_EQ(p.subProperties("Geometry")->paramAttributes("angle").size(), 1u);
	EXPECT_TRUE(p.removeParam("Geometry/angle"));
	EXPECT_FALSE(p.subProperties("Geometry")->contains("angle"));

	// Keys with an empty segment are plain keys.
	p.setParam("a//b", 1);
	p.setParam("/lead", 2);
	// Sorting is by character code, where '/' comes before 'a'.
	EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"/lead", "a//b"}));
	EXPECT_EQ(readBack<int>(p, "a//b"), 1);
}

TEST(Properties, AttributeTextForms)
{
	struct Case
	{
		const char* text;
		Properties::Attributes expected;
	};
	const std::vector<Case> cases = {
		{"min: 1", {{"min", "1"}}},
		{"hidden: true", {{"hidden", "true"}}},
		{"values: 'A, B'", {{"values", "A, B"}}},
		{"values:'PointDirection,KeyPoints,NOOP,Custom'", {{"values", "PointDirection,KeyPoints,NOOP,Custom"}}},
		{"type: 'OpenFile', filter: 'Text files (*.txt);;All (*)'", {{"type", "OpenFile"}, {"filter", "Text files (*.txt);;All (*)"}}},
		{"label: 'x', useroption: r, min: 0, max: 999", {{"label", "x"}, {"useroption", "r"}, {"min", "0"}, {"max", "999"}}},
		{"label: \"it's\", url: http://a:b", {{"label", "it's"}, {"url", "http://a:b"}}},
		{"  required : false  ", {{"required", "false"}}},
		{"suffix: ", {{"suffix", ""}}},
		{"", {}},
	};
	for (const auto& c : cases)
	{
		// A fresh object for each case, since attributes merge and those of an earlier case would
		// otherwise remain.
		Properties p;
		p.setParam("k", 1);
		EXPECT_TRUE(p.setParamAttributes("k", c.text)) << c.text;
		EXPECT_EQ(p.paramAttributes("k"), c.expected) << c.text;
	}
}

TEST(Properties, MalformedAttributeTextChangesNothing)
{
	// In turn: no colon, an unclosed quote, no name, a trailing comma, text after a closing quote,
	// an unclosed double quote, a leading comma, and a quote opened before the name.
	const std::vector<const char*> malformed = {
		"min 1", "values: 'A, B", ": 3", "a: 1,", "a: 'x' y", "label: \"open", ", a: 1", "'name: 1",
	};
	for (const char* text : malformed)
	{
		// Has to exist before the failing call, because the expected message is logged during that
		// call.
		LogRecorder rec(0);
		Properties p;
		p.setParam("k", 1);
		// Gives the failing call something to damage. Texts such as "a: 1," begin with a valid
		// pair, and that pair must not be applied either.
		p.setParamAttributes("k", "keep: me");
		EXPECT_FALSE(p.setParamAttributes("k", text)) << text;
		EXPECT_EQ(p.paramAttributes("k"), (Properties::Attributes{{"keep", "me"}})) << text;
		EXPECT_TRUE(rec.contains(3, "Core.Properties", "Cannot parse the attributes")) << text;
	}
}

TEST(Properties, AttributesMergeInPlace)
{
	Properties p;
	p.setParam("mode", 0);
	p.setParamAttributes("mode", "values: 'A,B', hidden: false");
	// An attribute that exists takes the new value at its old position, so hidden stays second;
	// the unknown label goes to the end.
	p.setParamAttributes("mode", Properties::Attributes{{"hidden", "true"}, {"label", "Mode"}});
	EXPECT_EQ(p.paramAttributes("mode"), (Properties::Attributes{{"values", "A,B"}, {"hidden", "true"}, {"label", "Mode"}}));
	// Merging an empty list changes nothing; it does not clear the attributes.
	p.setParamAttributes("mode", Properties::Attributes{});
	EXPECT_EQ(p.paramAttributes("mode").size(), 3u);
}

TEST(Properties, SubBlocks)
{
	Properties p;
	const Properties& cp = p;
	EXPECT_EQ(p.subProperties("A"), nullptr);
	EXPECT_EQ(cp.subProperties("A"), nullptr);
	Properties* a = p.subProperties("A", true);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(p.subProperties("A", true), a); // found, not added again
	// Adding by name appends a block even if the name is taken, unlike subProperties with true,
	// which returns the existing one.
	Properties* r1 = p.addSubProperties("RegTerm");
	Properties* b = p.addSubProperties(std::make_unique<Properties>("B"));
	Properties* r2 = p.addSubProperties("RegTerm");
	// A null pointer is turned down and adds no block, which the count of four below confirms.
	EXPECT_EQ(p.addSubProperties(std::unique_ptr<Properties>()), nullptr);
	r1->setParam("i", 0);
	r2->setParam("i", 1);

	EXPECT_EQ(p.subPropertiesAll("RegTerm"), (std::vector<Properties*>{r1, r2}));
	// The pointers were obtained while blocks were still being added, so growing the list must not
	// move existing blocks in memory.
	EXPECT_EQ(p.subPropertiesAll(), (std::vector<Properties*>{a, r1, b, r2}));
	EXPECT_EQ(cp.subPropertiesAll("RegTerm").size(), 2u);
	EXPECT_EQ(p.subProperties("RegTerm"), r1);
	EXPECT_EQ(p.numSubProperties(), 4u);

	Properties foreign;
	EXPECT_FALSE(p.deleteSubProperty(nullptr));
	// Deletion goes by identity: a block that does not belong to p is refused.
	EXPECT_FALSE(p.deleteSubProperty(&foreign));
	// r1 dangles from here on and must not be used again; r2 has to stay valid.
	EXPECT_TRUE(p.deleteSubProperty(r1));
	EXPECT_EQ(p.subPropertiesAll("RegTerm"), (std::vector<Properties*>{r2}));
	EXPECT_FALSE(p.empty());

	// When a name occurs twice in the list, the last entry wins and takes the later place, so
	// collapsible ends up after label.
	b->setAttributes({{"collapsible", "true"}, {"label", "x"}, {"collapsible", "false"}});
	EXPECT_EQ(b->attributes(), (Properties::Attributes{{"label", "x"}, {"collapsible", "false"}}));
}

TEST(Properties, CopiesAreDeep)
{
	Properties p("root");
	p.setParam("a", 1, 0);
	p.setParamType("a", 3);
	p.setAttributes({{"hidden", "true"}});
	p.addSubProperties("child")->setParam("x", 2.0);

	Properties copy(p);
	EXPECT_EQ(copy, p);
	copy.subProperties("child")->setParam("x", 3.0);
	EXPECT_NE(copy, p);
	EXPECT_EQ(readBack<double>(*p.subProperties("child"), "x"), 2.0);

	Properties assigned("other");
	// Assignment replaces the contents and does not merge them, so this key has to be gone for the
	// equality below to hold.
	assigned.setParam("stale", 1);
	assigned = p;
	EXPECT_EQ(assigned, p);
	EXPECT_EQ(assigned.name(), "root");
	const Properties& self = assigned;
	// Source and destination are the same object, so clearing the destination before copying would
	// lose everything.
	assigned = self;
	EXPECT_EQ(assigned, p);
}

TEST(Properties, CopyFromMerges)
{
	Properties target("target");
	target.setParam("keep", 1);
	target.setParam("shared", 1);
	target.addSubProperties("RegTerm")->setParam("w", 1.0);
	target.setAttributes({{"label", "Target"}});

	Properties source("source");
	source.setParam("shared", 2, 0);
	source.setParamAttributes("shared", "hidden: true");
	source.setParam("added", 3);
	source.addSubProperties("RegTerm")->setParam("v", 5);
	source.addSubProperties("RegTerm")->setParam("v", 6);
	source.addSubProperties("Other");
	source.setAttributes({{"label", "Source"}, {"collapsible", "true"}});

	// Each variant starts from its own copy, leaving target unchanged for the next one.
	Properties merged = target;
	merged.copyFrom(source);
	EXPECT_EQ(merged.name(), "target");
	EXPECT_EQ(merged.paramNames(), (std::vector<std::string>{"added", "keep", "shared"}));
	EXPECT_EQ(readBack<int>(merged, "shared"), 2);
	EXPECT_EQ(merged.paramAttributes("shared").size(), 1u);
	const auto terms = merged.subPropertiesAll("RegTerm");
	ASSERT_EQ(terms.size(), 2u); // the first merged into the existing block, the second appended
	// The existing block keeps its w and gains v, so blocks are merged recursively and not
	// replaced.
	EXPECT_EQ(readBack<double>(*terms[0], "w"), 1.0);
	EXPECT_EQ(readBack<int>(*terms[0], "v"), 5);
	EXPECT_EQ(readBack<int>(*terms[1], "v"), 6);
	EXPECT_NE(merged.subProperties("Other"), nullptr);
	EXPECT_EQ(merged.attributes(), (Properties::Attributes{{"label", "Source"}, {"collapsible", "true"}}));

	Properties kept = target;
	// With this flag the target wins wherever both sides have an entry, for parameters and block
	// attributes alike; entries it lacks are still added.
	kept.copyFrom(source, Properties::KeepExistingValues);
	EXPECT_EQ(readBack<int>(kept, "shared"), 1);
	EXPECT_EQ(readBack<int>(kept, "added"), 3);
	EXPECT_EQ(kept.attributes(), (Properties::Attributes{{"label", "Target"}, {"collapsible", "true"}}));

	Properties filtered = target;
	// The filter sees parameter names and block names alike: it drops the parameter added and both
	// RegTerm blocks, leaving the target's single one.
	filtered.copyFrom(source, 0, [](const std::string& name) { return name != "added" && name != "RegTerm"; });
	EXPECT_FALSE(filtered.contains("added"));
	EXPECT_EQ(filtered.subPropertiesAll("RegTerm").size(), 1u);
	EXPECT_NE(filtered.subProperties("Other"), nullptr);

	// Into itself and from one of its own blocks.
	Properties self = source;
	// Must neither append the two RegTerm blocks a second time nor upset the iteration over them.
	self.copyFrom(self);
	EXPECT_EQ(self, source);
	Properties nested("n");
	nested.addSubProperties("n")->setParam("deep", 1);
	// The source lives inside the object being changed, so it has to stay readable until the merge
	// is done.
	nested.copyFrom(*nested.subProperties("n"));
	EXPECT_EQ(readBack<int>(nested, "deep"), 1);
}
