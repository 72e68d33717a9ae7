/*
 * Checks that a Properties tree survives being saved and loaded in two forms, a compact text form
 * and XML, and that bad input is turned down with a useful message. deepTree() supplies the
 * awkward content for the round trips, while chain() and pathKey() build the same nesting as
 * blocks and as a slash-separated key to probe the depth limit. loadFromString() logs an error and
 * returns null, whereas parseString() and the XML loaders throw; the savers log and return an
 * empty string or false. Tests that need files work in tempDir() and remove it at their end.
 */
#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace Ostrelan;

namespace
{
	/// A tree that exercises everything both forms must keep.
	Properties deepTree()
	{
		Properties root("Root \"name\" <&>");
		root.setAttributes({{"collapsible", "true"}, {"label", "The root, with 'quotes'"}});
		root.setParam("double", 0.1 + 0.2, 0.0);
		root.setParamType("double", 3);
		// Attributes can be given as one text; the single quotes keep the comma inside 'A, B' from
		// starting a new attribute.
		root.setParamAttributes("double", "min: 0, max: 1.5, label: 'A, B'");
		// An XML reader turns a plain \r\n into \n, so the carriage return survives only if the
		// writer escapes it.
		root.setParam("text", std::string("line one\nline two\r\n\ttab \"q\" 'a' <b> & c \\ end"));
		root.setParam("empty", std::string());
		// Blanks at both ends belong to the value and must not be trimmed on reading.
		root.setParam("blank edges", std::string("  padded  "));
		// Covers UTF-8 sequences of two, three and four bytes. The literal is split before "e"
		// because that letter is a hexadecimal digit and would be taken into the \x9F escape.
		root.setParam("unicode", std::string("Gr\xC3\xBC\xC3\x9F" "e \xE2\x86\x92 \xF0\x9F\x98\x80"));
		// XML 1.0 does not allow the character 0x01 even as a numeric reference, so the XML form
		// needs an escape of its own for it.
		root.setParam("control", std::string("a\x01" "b\x7f"));
		// eval() turns the identity expression into an actual matrix, the type that setParam() is
		// meant to receive.
		root.setParam("m", Eigen::Matrix4d::Identity().eval());
		root.setParam("mode", 2, 1);
		root.setParamType("mode", 8);
		// Attribute names that are not XML names or clash with the layout's own names.
		root.setParamAttributes("mode", Properties::Attributes{{"type", "OpenFile"},
															   {"name", "n"},
															   {"default", "d"},
															   {"paramType", "p"},
															   {"with space", "s"},
															   {"_x0041_", "looks escaped"},
															   {"9lives", "digit"},
															   {"", "empty name"}});
		// A slash in a key separates blocks, so the doubled slash leaves an empty part between "a"
		// and "b".
		root.setParam("a//b", 1);

		Properties* geometry = root.addSubProperties("Geometry");
		geometry->setParam("angles", std::vector<double>{0.1, 1e-300, -7});
		// The attribute called "name" must stay distinct from the name of the block itself.
		geometry->setAttributes({{"doNotDeleteIfEmpty", "1"}, {"name", "clash"}});
		Properties* level = geometry;
		// Each pass descends into the block just added, giving Level0 to Level5 inside one
		// another, each with its own depth number.
		for (int depth = 0; depth < 6; ++depth)
		{
			level = level->addSubProperties("Level" + std::to_string(depth));
			level->setParam("depth", depth);
		}
		root.addSubProperties("RegTerm")->setParam("weight", 1.0);
		root.addSubProperties("RegTerm")->setParam("weight", 2.0);
		// A block may have an empty name, and one without any content must not vanish on saving.
		root.addSubProperties("");
		root.addSubProperties("Empty block");
		return root;
	}

	std::filesystem::path tempDir()
	{
		// The process id keeps test programs running side by side apart. Calls within one process
		// share the directory, which is created again if an earlier test removed it.
		auto dir = std::filesystem::temp_directory_path() / ("ostrelan_properties_io_" + std::to_string(::getpid()));
		std::filesystem::create_directories(dir);
		return dir;
	}
}

TEST(PropertiesIO, TextFormRoundTripsADeepTree)
{
	const Properties tree = deepTree();
	const std::string text = PropertiesIO::saveToString(tree, 0, "first header line\nsecond");
	ASSERT_FALSE(text.empty());
	// rfind() from position 0 can match only at the start, so this tests the beginning of the
	// text: each header line has become a comment line of its own.
	EXPECT_EQ(text.rfind("# first header line\n# second\n", 0), 0u);
	auto back = PropertiesIO::loadFromString(text, 0);
	ASSERT_NE(back, nullptr);
	EXPECT_EQ(*back, tree);
	// Saving the loaded tree again gives the same text, so order and formatting do not drift from
	// one save to the next.
	EXPECT_EQ(PropertiesIO::saveToString(*back, 0, "first header line\nsecond"), text);

	double sum = 0;
	EXPECT_TRUE(back->param("double", sum));
	EXPECT_EQ(sum, 0.1 + 0.2);
}

TEST(PropertiesIO, TextFormIsReadable)
{
	Properties tree("Root");
	tree.setParam("width", 640, 512);
	tree.setParamType("width", 3);
	tree.setParamAttributes("width", "min: 1");
	tree.addSubProperties("Child")->setAttributes({{"hidden", "true"}});
	// Values and defaults are quoted even when they are numbers, while the type code stands bare.
	// A block without content still gets its braces.
	const std::string expected =
		"\"Root\" {\n"
		"\t\"width\" = \"640\" default \"512\" type 3 [\"min\" = \"1\"]\n"
		"\t\"Child\" [\"hidden\" = \"true\"] {\n"
		"\t}\n"
		"}\n";
	EXPECT_EQ(PropertiesIO::saveToString(tree), expected);

	// Layout and comments are free.
	auto back = PropertiesIO::loadFromString("# c\n\"Root\"{\"width\"=\"640\" default\"512\" type 3[\"min\"=\"1\"] # trailing\n\"Child\"[\"hidden\"=\"true\"]{}}");
	ASSERT_NE(back, nullptr);
	EXPECT_EQ(*back, tree);
}

TEST(PropertiesIO, XmlFormRoundTripsADeepTree)
{
	const Properties tree = deepTree();
	const auto path = tempDir() / "deep.xml";
	// XML forbids "--" inside a comment, so this header cannot be written as it stands if the file
	// is to load again.
	ASSERT_TRUE(PropertiesIO::saveToXML(tree, Filesystem::Path(path.string()), 0, "written -- by a test"));
	// The temporary file beside the target must be gone after a successful save.
	EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
	auto back = PropertiesIO::loadFromXML(Filesystem::Path(path.string()));
	ASSERT_NE(back, nullptr);
	EXPECT_EQ(*back, tree);
	EXPECT_EQ(PropertiesIO::saveToXMLString(*back), PropertiesIO::saveToXMLString(tree));
	std::filesystem::remove_all(path.parent_path());
}

TEST(PropertiesIO, XmlLayout)
{
	Properties tree("Root");
	tree.setParam("mode", 1, 0);
	tree.setParamType("mode", 8);
	// An attribute may itself be called "type"; the type code is written as paramType, so the two
	// do not collide.
	tree.setParamAttributes("mode", "values: 'Load, Save', type: OpenFile");
	tree.addSubProperties("Child")->setParam("x", std::string("a<b"));
	const std::string expected =
		"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
		"<properties name=\"Root\">\n"
		"\t<param name=\"mode\" default=\"0\" paramType=\"8\" values=\"Load, Save\" type=\"OpenFile\">1</param>\n"
		"\t<property name=\"Child\">\n"
		"\t\t<param name=\"x\">a&lt;b</param>\n"
		"\t</property>\n"
		"</properties>\n";
	EXPECT_EQ(PropertiesIO::saveToXMLString(tree), expected);
}

TEST(PropertiesIO, XmlReaderAcceptsWhatXmlAllows)
{
	// Begins with a UTF-8 byte order mark and mixes line ends, quote styles, comments and a
	// processing instruction, none of which may reach the tree.
	const std::string text =
		"\xEF\xBB\xBF<?xml version='1.0'?>\r\n"
		"<!-- a comment -->\r\n"
		"<properties name='Root' >\r\n"
		"  <param name=\"a\">x&#x41;&#66;&apos;&quot;&gt;<![CDATA[<raw & text>]]><!-- gone --></param>\r\n"
		"  <param name=\"b\"/>\r\n"
		"  <param name=\"c\" label=\"two\nlines\">v</param>\r\n"
		"  <property name=\"Child\"/>\r\n"
		"  <?ignored instruction?>\r\n"
		"</properties >\r\n"
		"<!-- trailing -->\n";
	std::unique_ptr<Properties> tree = PropertiesIO::loadFromXMLString(text);
	ASSERT_NE(tree, nullptr);
	std::string a, b, c;
	EXPECT_TRUE(tree->param("a", a));
	// &#x41; is A and &#66; is B; the CDATA part is taken literally, with its < and &, and the
	// comment after it adds nothing.
	EXPECT_EQ(a, "xAB'\"><raw & text>");
	EXPECT_TRUE(tree->param("b", b));
	// A self-closing <param> is present with an empty value, which is not the same as missing.
	EXPECT_EQ(b, "");
	// XML turns a line break inside an attribute value into a blank, hence "two lines".
	EXPECT_EQ(tree->paramAttributes("c"), (Properties::Attributes{{"label", "two lines"}}));
	EXPECT_NE(tree->subProperties("Child"), nullptr);
}

TEST(PropertiesIO, MalformedTextGivesNoTree)
{
	const std::vector<std::pair<const char*, const char*>> cases = {
		{"", "expected a block name"},
		{"Root {}", "expected a block name in double quotes"},
		{"\"Root\"", "expected '{'"},
		{"\"Root\" {", "missing '}'"},
		{"\"Root\" { \"a\" = \"1\" ", "missing '}'"},
		{"\"Root\" {} \"Second\" {}", "unexpected text after the root block"},
		{"\"Root\" { \"a\" = 1 }", "expected a parameter value"},
		{"\"Root\" { \"a\" = \"1 }", "unterminated text"},
		{"\"Root\" { \"a\" = \"1\" \"b\" = \"2\" \"a\" = \"3\" }", "parameter \"a\" given twice"},
		{"\"Root\" { \"a\" = \"1\" default 2 }", "expected a default value"},
		{"\"Root\" { \"a\" = \"1\" type x }", "integer type code"},
		{"\"Root\" { \"a\" = \"1\" kind 3 }", "unexpected 'kind'"},
		{"\"Root\" { \"a\" = \"\\q\" }", "unknown escape"},
		{"\"Root\" { \"a\" = \"\\x4\" }", "two hexadecimal digits"},
		{"\"Root\" [\"x\" = \"1\" \"y\" = \"2\"] {}", "',' or ']'"},
		{"\"Root\" [\"x\" = \"1\", \"x\" = \"2\"] {}", "given twice"},
		{"\"Root\" [\"x\"] {}", "'='"},
		{"\"Root\" { \"Child\" { }", "missing '}'"},
	};
	for (const auto& [text, reason] : cases)
	{
		LogRecorder rec(0);
		// The same text goes through both entries, one reporting by null and a log record, the
		// other by an exception.
		EXPECT_EQ(PropertiesIO::loadFromString(text, 0), nullptr) << text;
		EXPECT_TRUE(rec.contains(4, "Core.PropertiesIO", reason)) << text << " -> expected: " << reason;
		EXPECT_THROW(PropertiesIO::parseString(text), std::runtime_error) << text;
	}

	LogRecorder rec(0);
	// The text is valid and still refused, because 1 is not accepted as the second argument;
	// saving with it gives an empty string.
	EXPECT_EQ(PropertiesIO::loadFromString("\"Root\" {}", 1), nullptr);
	EXPECT_TRUE(PropertiesIO::saveToString(Properties(), 1).empty());
}

TEST(PropertiesIO, MalformedTextReportsTheLine)
{
	try
	{
		PropertiesIO::parseString("\"Root\" {\n\t\"a\" = \"1\"\n\t\"b\" = \n}");
		FAIL() << "no error";
	}
	catch (const std::runtime_error& e)
	{
		EXPECT_NE(std::string(e.what()).find("line 4"), std::string::npos) << e.what();
	}
}

TEST(PropertiesIO, MalformedXmlThrows)
{
	// Each text is paired with a fragment of the expected message. In the case with a and _x0061_,
	// the second name is the escaped form of "a", so the two count as the same attribute.
	const std::vector<std::pair<std::string, std::string>> cases = {
		{"", "no root element"},
		{"<?xml version=\"1.0\"?>", "no root element"},
		{"<root/>", "must be <properties>"},
		{"<!DOCTYPE x [<!ENTITY e \"boom\">]><properties/>", "document type declarations"},
		{"<properties name=\"a\">", "missing </properties>"},
		{"<properties></property>", "does not close"},
		{"<properties><param>1</param></properties>", "<param> without a name"},
		{"<properties><param name=\"a\">1</param><param name=\"a\">2</param></properties>", "given twice"},
		{"<properties><param name=\"a\"><b/></param></properties>", "not allowed inside <param>"},
		{"<properties>text</properties>", "text is not allowed"},
		{"<properties><unknown/></properties>", "unexpected element <unknown>"},
		{"<properties name=\"a\" name=\"b\"/>", "given twice"},
		{"<properties name=a/>", "quoted value"},
		{"<properties name=\"a/>", "unterminated value"},
		{"<properties name=\"a<\"/>", "'<' inside the value"},
		{"<properties name=\"a\"", "unterminated start tag"},
		{"<properties><param name=\"a\">&bogus;</param></properties>", "unknown entity"},
		{"<properties><param name=\"a\">&#xZZ;</param></properties>", "malformed character reference"},
		{"<properties><param name=\"a\">&#x110000;</param></properties>", "out of range"},
		{"<properties><param name=\"a\">&amp</param></properties>", "entity reference"},
		{"<properties><param name=\"a\"><![CDATA[x</param></properties>", "unterminated CDATA"},
		{"<properties><!-- a -- b --></properties>", "\"--\" inside a comment"},
		{"<properties><!-- open</properties>", "unterminated comment"},
		{"<properties><param name=\"a\" paramType=\"x\">1</param></properties>", "not an integer"},
		{"<properties a=\"1\" _x0061_=\"2\"/>", "given twice"},
		{"<properties/><properties/>", "unexpected content after the root element"},
		{"<properties name=\"a\"b=\"c\"/>", "blank between attributes"},
	};
	for (const auto& [text, reason] : cases)
	{
		try
		{
			PropertiesIO::loadFromXMLString(text);
			// Records the failure and goes on with the next case, where FAIL() would leave the
			// test.
			ADD_FAILURE() << "no error for " << text;
		}
		catch (const std::runtime_error& e)
		{
			const std::string message = e.what();
			EXPECT_NE(message.find(reason), std::string::npos) << text << " -> " << message;
			EXPECT_NE(message.find("line 1"), std::string::npos) << message;
		}
	}

	// Deeply nested hostile input is refused, not followed down the stack.
	std::string deep = "<properties>";
	// A thousand levels lie well beyond the 256 that loading accepts.
	for (int i = 0; i < 1000; ++i)
		deep += "<property>";
	EXPECT_THROW(PropertiesIO::loadFromXMLString(deep), std::runtime_error);
}

TEST(PropertiesIO, XmlFileErrorsNameTheFile)
{
	const auto dir = tempDir();
	const std::string missing = (dir / "missing.xml").string();
	try
	{
		PropertiesIO::loadFromXML(Filesystem::Path(missing));
		FAIL() << "no error";
	}
	catch (const std::runtime_error& e)
	{
		EXPECT_EQ(std::string(e.what()), "Cannot open properties file '" + missing + "'");
	}

	const std::string broken = (dir / "broken.xml").string();
	// The temporary stream closes at the end of this statement, so the file is complete before it
	// is read.
	std::ofstream(broken) << "<properties>\n  <param name=\"a\">1</para>\n</properties>\n";
	try
	{
		PropertiesIO::loadFromXML(Filesystem::Path(broken));
		FAIL() << "no error";
	}
	catch (const std::runtime_error& e)
	{
		// Lines and columns count from 1: after two blanks, <param name="a"> takes columns 3 to 18
		// and the 1 column 19, so </para> starts at column 20.
		EXPECT_EQ(std::string(e.what()), "Malformed properties XML in '" + broken + "' at line 2, column 20: </para> does not close <param>");
	}

	// A failed save leaves an existing file alone.
	const std::string kept = (dir / "kept.xml").string();
	Properties one("one");
	ASSERT_TRUE(PropertiesIO::saveToXML(one, Filesystem::Path(kept)));
	LogRecorder rec(0);
	// The folder does not exist, so writing fails; that is reported by false and a log record, not
	// by an exception.
	EXPECT_FALSE(PropertiesIO::saveToXML(deepTree(), Filesystem::Path((dir / "no such folder" / "x.xml").string())));
	EXPECT_TRUE(rec.contains(4, "Core.PropertiesIO", "Cannot write properties file"));
	EXPECT_EQ(*PropertiesIO::loadFromXML(Filesystem::Path(kept)), one);
	std::filesystem::remove_all(dir);
}

namespace
{
	/// A chain of `levels` blocks below the root, with a parameter in the deepest.
	Properties chain(int levels)
	{
		// The root is not counted as a level, so chain(0) would put the parameter directly into
		// it.
		Properties root("Root");
		Properties* block = &root;
		for (int i = 0; i < levels; ++i)
			block = block->addSubProperties("L");
		block->setParam("bottom", 1);
		return root;
	}

	std::string pathKey(int levels)
	{
		// pathKey(2) is "L/L/bottom", which names the parameter that chain(2) creates.
		std::string key;
		for (int i = 0; i < levels; ++i)
			key += "L/";
		return key + "bottom";
	}
}

// A settings path that is no file (a device that never ends, a pipe that blocks) or a file far larger than
// settings can be is refused by its type and size, before a byte is read.
TEST(PropertiesIO, XmlFilesThatCannotBeSettingsAreRefusedUnread)
{
	const auto dir = tempDir();
	const std::string fifo = (dir / "pipe.xml").string();
	// Opening a pipe for reading blocks until a writer appears, and none ever does here, so a
	// loader that simply opened the path would hang the test.
	ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
	const std::string huge = (dir / "huge.xml").string();
	std::ofstream(huge) << "<properties name=\"a\"/>\n";
	// 64 << 20 is 67108864, the largest size accepted; one byte more must be refused. The file
	// starts with valid XML, so its size is the reason.
	std::filesystem::resize_file(huge, (64u << 20) + 1); // sparse: no disk space taken
	const struct
	{
		std::string path;
		std::string reason;
	} cases[] = {
		{fifo, "it is not a regular file (a device, a pipe or a socket)"},
		{"/dev/zero", "it is not a regular file (a device, a pipe or a socket)"},
		{huge, "it holds 67108865 bytes, more than the 67108864 such a file can take"},
	};
	for (const auto& c : cases)
	{
		try
		{
			PropertiesIO::loadFromXML(Filesystem::Path(c.path));
			ADD_FAILURE() << "no error for " << c.path;
		}
		catch (const std::runtime_error& e)
		{
			// The whole message is compared, so path and reason must both be exact.
			EXPECT_EQ(std::string(e.what()), "Cannot open properties file '" + c.path + "': " + c.reason);
		}
	}
	std::filesystem::remove_all(dir);
}

TEST(PropertiesIO, SavingRefusesWhatLoadingWouldRefuse)
{
	const auto dir = tempDir();
	// The deepest tree that loading accepts saves and reads back in both forms.
	const Properties deepest = chain(256);
	const std::string text = PropertiesIO::saveToString(deepest);
	auto fromText = PropertiesIO::loadFromString(text);
	ASSERT_TRUE(fromText);
	EXPECT_EQ(*fromText, deepest);
	EXPECT_EQ(*PropertiesIO::loadFromXMLString(PropertiesIO::saveToXMLString(deepest)), deepest);

	// One level more: every save refuses with a clear error, and no file is written or replaced.
	const Properties tooDeep = chain(257);
	const std::string kept = (dir / "kept-deep.xml").string();
	// Puts a small tree in place first, so that the refused save below has a file it could damage.
	ASSERT_TRUE(PropertiesIO::saveToXML(Properties("one"), Filesystem::Path(kept)));
	const std::string absent = (dir / "absent.xml").string();
	LogRecorder rec(0);
	// Both string savers answer a tree that is too deep with an empty string rather than an
	// exception.
	EXPECT_EQ(PropertiesIO::saveToString(tooDeep), "");
	EXPECT_EQ(PropertiesIO::saveToXMLString(tooDeep), "");
	EXPECT_FALSE(PropertiesIO::saveToXML(tooDeep, Filesystem::Path(kept)));
	EXPECT_FALSE(PropertiesIO::saveToXML(tooDeep, Filesystem::Path(absent)));
	EXPECT_TRUE(rec.contains(4, "Core.PropertiesIO", "nested 257 levels deep, more than the 256 that loading accepts"));
	EXPECT_EQ(*PropertiesIO::loadFromXML(Filesystem::Path(kept)), Properties("one"));
	EXPECT_FALSE(std::filesystem::exists(absent));
	EXPECT_FALSE(std::filesystem::exists(absent + ".tmp"));
	std::filesystem::remove_all(dir);
}

TEST(PropertiesIO, ParameterKeysCannotNestBeyondTheLimit)
{
	// A key "a/b/c" creates blocks: the readers count them like written blocks, so that nothing they
	// accept is too deep to save.
	const auto accepted = PropertiesIO::loadFromString("\"Root\" { \"" + pathKey(256) + "\" = \"1\" }");
	ASSERT_TRUE(accepted);
	// A key with 256 block parts gives exactly the tree that 256 written blocks give.
	EXPECT_EQ(*accepted, chain(256));
	LogRecorder rec(0);
	EXPECT_FALSE(PropertiesIO::loadFromString("\"Root\" { \"" + pathKey(257) + "\" = \"1\" }"));
	EXPECT_TRUE(rec.contains(4, "Core.PropertiesIO", "nested too deeply"));
	// The depth of the enclosing block counts too: "A" plus the 256 blocks of the key make 257.
	EXPECT_FALSE(PropertiesIO::loadFromString("\"Root\" { \"A\" { \"" + pathKey(256) + "\" = \"1\" } }"));

	EXPECT_EQ(*PropertiesIO::loadFromXMLString("<properties name=\"Root\"><param name=\"" + pathKey(256) + "\">1</param></properties>"),
			  chain(256));
	// The XML loader keeps the same limit but throws where the text loader returns null.
	EXPECT_THROW(PropertiesIO::loadFromXMLString("<properties name=\"Root\"><param name=\"" + pathKey(257) + "\">1</param></properties>"),
				 std::runtime_error);
}

TEST(PropertiesIO, AttributeNamesThatLookLikeEscapesRoundTrip)
{
	// An "_xHHHH" followed by a character that is itself escaped must not read back as an escape.
	for (const std::string name : {"_x0020:", "_x0020 ", "_x0041", "_x0041_", "a_x0041:b", "_x00", "_x0041_x0042:"})
	{
		// The name is tried on a block and on a parameter, as both lists of attributes are written
		// as XML names. With only the colon escaped, "_x0020:" would become "_x0020_x003A_", whose
		// first seven characters read back as a blank; the leading underscore therefore needs
		// escaping as well.
		Properties tree("Root");
		tree.setAttributes({{name, "v"}});
		tree.setParam("p", 1);
		tree.setParamAttributes("p", Properties::Attributes{{name, "w"}});
		const std::string xml = PropertiesIO::saveToXMLString(tree);
		EXPECT_EQ(*PropertiesIO::loadFromXMLString(xml), tree) << name << "\n" << xml;
	}
}
