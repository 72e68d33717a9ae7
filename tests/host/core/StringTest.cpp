/*
 * Pins down the edge cases of the string helpers (empty text, empty delimiter, overlapping
 * matches) and the pass-through of UTF-8 paths. Most tests are tables of input and expected
 * result, run through one loop that prints the failing input.
 */
#include "host/core/Platform.h"
#include "host/core/String.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using Pieces = std::vector<std::string>;

TEST(String, SplitMatchesTheWholeDelimiterAndKeepsEmptyPieces)
{
	struct Case
	{
		std::string text, delimiter;
		bool skipEmpty;
		Pieces expected;
	};
	// Without skipping, n delimiters give n + 1 pieces: the third text holds four, hence five
	// pieces, three of them empty. An empty delimiter splits nothing.
	const Case cases[] = {
		{"1.5\t\t2\t\t3", "\t\t", false, {"1.5", "2", "3"}},
		// A single tab is no delimiter of "\t\t".
		{"1\t2\t\t3", "\t\t", false, {"1\t2", "3"}},
		{"\t\t1\t\t\t\t2\t\t", "\t\t", false, {"", "1", "", "2", ""}},
		{"\t\t1\t\t\t\t2\t\t", "\t\t", true, {"1", "2"}},
		// Three tabs: the first two delimit, the third belongs to the next piece.
		{"a\t\t\tb", "\t\t", false, {"a", "\tb"}},
		{"  a b  ", " ", false, {"", "", "a", "b", "", ""}},
		{"  a b  ", " ", true, {"a", "b"}},
		{"x;y;;z", ";", false, {"x", "y", "", "z"}},
		{"", ";", false, {""}},
		{"", ";", true, {}},
		{"abc", "", false, {"abc"}},
		{"abc", "abc", false, {"", ""}},
	};
	for (const auto& c : cases)
	{
		// Both branches name the Flags type, because the conditional operator needs a common type
		// for them.
		const auto pieces = String::split(c.text, c.delimiter,
										  c.skipEmpty ? Flags<String::SplitOptions>(String::SplitOptions::SkipEmpty) : Flags<String::SplitOptions>());
		EXPECT_EQ(pieces, c.expected) << "text '" << c.text << "' delimiter '" << c.delimiter << "'";
	}
}

TEST(String, SplitCamelCase)
{
	// A run of capitals stays together except for its last letter when a lower-case one follows:
	// "GPUThreads" gives "GPU" and "Threads". A digit starts no new piece.
	const std::pair<const char*, Pieces> cases[] = {
		{"pixelSpacing", {"pixel", "Spacing"}},
		{"SourceDetectorDistance", {"Source", "Detector", "Distance"}},
		{"numGPUThreads", {"num", "GPU", "Threads"}},
		{"useGPU", {"use", "GPU"}},
		{"volume3dSize", {"volume3d", "Size"}},
		{"x", {"x"}},
		{"", {}},
	};
	for (const auto& [text, expected] : cases)
		EXPECT_EQ(String::splitCamelCase(text), expected) << text;
}

TEST(String, ReplaceAllCopy)
{
	EXPECT_EQ(String::replaceAllCopy("u_scalarfloat0 + u_scalarfloat1", "u_", "p3_"), "p3_scalarfloat0 + p3_scalarfloat1");
	EXPECT_EQ(String::replaceAllCopy("aaa", "aa", "b"), "ba");  // left to right, no overlap
	EXPECT_EQ(String::replaceAllCopy("abc", "", "x"), "abc");
	EXPECT_EQ(String::replaceAllCopy("abc", "abc", ""), "");
	// Scanning the inserted text again would find "ab" there forever.
	EXPECT_EQ(String::replaceAllCopy("abab", "ab", "abab"), "abababab");  // no re-scan of inserted text
}

TEST(String, TrimAndContains)
{
	EXPECT_EQ(String::trim(" \t\f\v\r\nFLAT PANEL \n\r"), "FLAT PANEL");
	EXPECT_EQ(String::trim(" \t "), "");
	EXPECT_EQ(String::trim("a b"), "a b");
	EXPECT_TRUE(String::contains("matrices.txt.bak", ".txt"));
	EXPECT_FALSE(String::contains("matrices.TXT", ".txt"));
	EXPECT_TRUE(String::contains("x", ""));
}

TEST(Platform, WidenPassesUtf8Through)
{
	// The two escaped bytes are one UTF-8 character, so a conversion byte by byte would change the
	// path.
	const std::string path = "/data/m\xc3\xbcnchen/scan.raw";
	EXPECT_EQ(Platform::widen(path), path);
	EXPECT_EQ(Platform::widen(path.c_str()), path);
	// The length counts from the start: the first 5 characters are "/data".
	EXPECT_EQ(Platform::widen(path.c_str(), 5), "/data");
	EXPECT_EQ(Platform::widen(nullptr, 3), "");
}
