/*
 * Exercises the conversion of raw CT values to Hounsfield units, from parameters and lookup table
 * text through to the stored pixels. Small in-memory images go in. The parameters are set either
 * through configure, which can refuse them, or directly on the algorithm, which leaves the
 * checking to compute. The results are then compared as 16-bit values, statuses and recorded log
 * messages. The table parser is also tested alone, through parse for text and load for files, and
 * the calibration tests then check that its error texts reach the log. Tests that need files
 * create them under the system temporary directory and remove them at the end.
 */
#include "ct/processing/HUCalibrationAlgorithm.h"
#include "ct/processing/HULookupTable.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/DataList.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace HUCalibrationAlgorithmTest
{
	namespace
	{
		using Pairs = HUCalibrationAlgorithm::PairList;

		/// A CT set of one w × 1 × 1 image holding the values.
		template <typename T>
		std::unique_ptr<SharedImageSet> makeVolume(const std::vector<T>& values, int slices = 1)
		{
			// With more than one slice the image is w × 1 × slices and each slice is a full copy
			// of the values, the copy for slice z starting at z * values.size().
			auto image = std::make_unique<TypedImage<T>>(int(values.size()), 1, slices);
			for (int z = 0; z < slices; ++z)
				std::copy(values.begin(), values.end(), image->pointer() + z * values.size());
			// The set takes ownership of the image, so the caller has only the returned set to
			// keep alive while an algorithm works on it.
			auto set = std::make_unique<SharedImageSet>(std::unique_ptr<MemImage>(std::move(image)));
			// The modality matters to createCompatible: the same set marked as X-ray is refused in
			// the compatibility tests below.
			set->setModality(Data::CT);
			return set;
		}

		// Runs the calibration and returns the pixels of the first output image. It can be called
		// again on the same algorithm after a parameter change, since each call computes anew and
		// takes the output away. A failed run gives an empty vector, which then fails the caller's
		// comparison too.
		std::vector<uint16_t> run(HUCalibrationAlgorithm& hu)
		{
			hu.compute();
			// EXPECT and not ASSERT: the fatal gtest assertions return without a value, so they do
			// not compile in a function that returns a vector.
			EXPECT_EQ(hu.status(), Algorithm::Success);
			OwningDataList list = hu.takeOutput();
			auto set = list.extractFirstImage();
			if (!set)
				return {};
			// The cast doubles as a check of the pixel type: it gives null unless the output is
			// held as uint16_t.
			const auto* image = dynamic_cast<const TypedImage<uint16_t>*>(set->mem(0));
			EXPECT_NE(image, nullptr);
			return image ? std::vector<uint16_t>(image->pointer(), image->pointer() + image->size()) : std::vector<uint16_t>{};
		}

		// Writes the text to a file in the temporary directory, replacing one of the same name,
		// and returns its path. Removing the file is left to the caller.
		std::string writeTemp(const std::string& name, const std::string& text)
		{
			const std::string path = (std::filesystem::temp_directory_path() / name).string();
			// The stream is a temporary, destroyed at the end of this statement, so the text is
			// flushed and the file closed before the path is handed out.
			std::ofstream(path) << text;
			return path;
		}
	}

	TEST(HUCalibration, FloatVolumeWithTheInitialMapping)
	{
		// The initial float mapping is 0 → −1024 HU and 4 → 15359 HU, so 1 → 3071.75 HU.
		auto set = makeVolume<float>({0.f, 1.f, -1.f, 4.f, 10.f});
		// No mapping is set here, so the pairs checked next are the ones the algorithm starts with
		// for a float volume. An integer volume starts with others, see the next test.
		HUCalibrationAlgorithm hu(*set);
		EXPECT_EQ(hu.p_valueToHUmapping.value(), (Pairs{{0.0, -1024.0}, {4.0, 15359.0}}));
		// A pixel is stored as (HU + 1024) * 4. For 1 that is (3071.75 + 1024) * 4 = 16383, and
		// for 4 it is (15359 + 1024) * 4 = 65532. The inputs −1 and 10 lie outside the pairs and
		// take the HU of the nearest end.
		EXPECT_EQ(run(hu), (std::vector<uint16_t>{0, 16383, 0, 65532, 65532}));

		hu.p_convertTo12Bit = true;
		// In 12-bit output the factor 4 is dropped and the result is limited to 4095. The input 1
		// gives 4095.75, cut to 4095, while 4 would give 16383 and is clamped.
		EXPECT_EQ(run(hu), (std::vector<uint16_t>{0, 4095, 0, 4095, 4095}));
	}

	TEST(HUCalibration, IntegerVolumeMappingsAndClamps)
	{
		// The elements are chosen around the pairs set below: two under the first value, one at 0
		// and one at 1000, one inside each segment, and two beyond the last.
		auto set = makeVolume<int16_t>({-2000, -1024, -500, 0, 500, 1000, 3000, 20000});
		HUCalibrationAlgorithm hu(*set);
		// Integer volumes start with an identity mapping, as if the stored values were already HU.
		EXPECT_EQ(hu.p_valueToHUmapping.value(), (Pairs{{-1024.0, -1024.0}, {15359.0, 15359.0}}));
		hu.p_valueToHUmapping = Pairs{{-1000.0, -1500.0}, {0.0, 0.0}, {1000.0, 20000.0}};
		// Below the first pair: its HU (−1500, clamped to −1024); a pair's value gives its HU; between pairs
		// linear; above the last pair its HU (20000, clamped to 15359.75 → 65535).
		struct Case
		{
			int index;
			double hu;
		};
		const std::vector<uint16_t> out = run(hu);
		// Fatal, because the loop below indexes the vector and a failed run returns it empty.
		ASSERT_EQ(out.size(), 8u);
		// For −500, halfway between −1000 and 0, the HU is −750 and the pixel (−750 + 1024) * 4 =
		// 1096. For 500 the HU is 10000 and the pixel 44096. At the top, (15359.75 + 1024) * 4 =
		// 65535 is the largest value uint16_t can hold, which is why the clamp sits there.
		const Case cases[] = {{0, -1024}, {1, -1024}, {2, -750}, {3, 0}, {4, 10000}, {5, 15359.75}, {6, 15359.75}, {7, 15359.75}};
		for (const Case& c : cases)
			EXPECT_EQ(out[size_t(c.index)], uint16_t((c.hu + 1024.0) * 4.0)) << "element " << c.index;

		hu.p_convertTo12Bit = true;
		const std::vector<uint16_t> out12 = run(hu);
		EXPECT_EQ(out12[2], uint16_t(-750 + 1024));
		// 10000 + 1024 = 11024 does not fit in 12 bits, so the clamp applies to a value that
		// 16-bit output could still hold.
		EXPECT_EQ(out12[4], 4095);
	}

	// Only the focused image of a set is calibrated. The two images differ in width and slice
	// count so that the output shows which one was read.
	TEST(HUCalibration, OutputImageAndFocusedFrame)
	{
		auto set = makeVolume<float>({0.f, 1.f}, 2);
		auto second = std::make_unique<TypedImage<float>>(3, 1, 1);
		second->pointer()[0] = 4.f;
		set->add(std::unique_ptr<MemImage>(std::move(second)));
		// Frame 1 is the image of width 3 added last. Had frame 0 been used, the width below would
		// be 2.
		set->setFocus(1);
		HUCalibrationAlgorithm hu(*set);
		hu.compute();
		ASSERT_EQ(hu.status(), Algorithm::Success);
		OwningDataList list = hu.takeOutput();
		auto out = list.extractFirstImage();
		ASSERT_TRUE(out);
		ASSERT_EQ(out->size(), 1);
		EXPECT_EQ(out->modality(), Data::CT);
		// The reference points into the output image, so it is good only as long as the set in out
		// lives.
		const ImageDescriptor& d = out->get(0)->descriptor();
		EXPECT_EQ(d.pixelType, PixelType::UShort);
		EXPECT_EQ(d.width, 3);
		// Shift and scale record how a reader gets HU back from a pixel: HU = pixel / 4 − 1024.
		// For the pixel 65532 that is 15359.
		EXPECT_EQ(d.shift, 1024.0);
		EXPECT_EQ(d.scale, 4.0);
		EXPECT_EQ(dynamic_cast<const TypedImage<uint16_t>*>(out->mem(0))->pointer()[0], 65532);
		// Taken once: the algorithm keeps nothing.
		EXPECT_TRUE(hu.takeOutput().empty());
	}

	TEST(HUCalibration, SplineFollowsThePairs)
	{
		// The first three values sit on the pairs set below and the last two between them, so
		// exact values and the shape of the curve can be checked separately.
		auto set = makeVolume<float>({0.f, 1.f, 2.f, 0.5f, 1.5f});
		HUCalibrationAlgorithm hu(*set);
		hu.p_valueToHUmapping = Pairs{{0.0, -1000.0}, {1.0, 0.0}, {2.0, 2000.0}};
		hu.p_useSplineInterp = true;
		const std::vector<uint16_t> out = run(hu);
		ASSERT_EQ(out.size(), 5u);
		// The spline passes through the pairs themselves: −1000 HU is stored as (−1000 + 1024) * 4
		// = 96.
		EXPECT_EQ(out[0], uint16_t(24 * 4));
		EXPECT_EQ(out[1], uint16_t(1024 * 4));
		EXPECT_EQ(out[2], uint16_t(3024 * 4));
		// Between the pairs the curve is monotone, like the data.
		EXPECT_GT(out[3], out[0]);
		EXPECT_LT(out[3], out[1]);
		EXPECT_GT(out[4], out[1]);
		EXPECT_LT(out[4], out[2]);
	}

	TEST(HULookupTable, ParsingTable)
	{
		// The table that four different spellings must give: one pair per line, all on one line,
		// mixed with tabs, carriage returns and blank lines, and with a pair split across two
		// lines. Line breaks therefore do not delimit pairs; they serve to place errors.
		const Pairs three = {{0, -1024}, {1, 0}, {2, 1024}};
		struct Case
		{
			const char* text;
			Pairs pairs;
			/// The start of the error; empty when the text is taken.
			const char* error;
		};
		// A line that does not read as numbers refuses the whole text, not only the lines after it: a table
		// read in part would calibrate with a curve nobody wrote.
		const Case cases[] = {
			{"0 -1024\n1 0\n2 1024\n", three, ""},
			{"0 -1024 1 0 2 1024", three, ""},
			{"0\t-1024\r\n1 0\n\n2 1024\n", three, ""},
			{"0 -1024\n1\n0 2 1024", three, ""},
			{"+1.5e2 2.5E-1 -.5 3.", {{150, 0.25}, {-0.5, 3}}, ""},
			{"", {}, ""},
			{"value HU\n0 -1024\n1 0\n", {}, "line 1 (\"value HU\") holds \"value\", which is not a finite number"},
			{"0 -1024\n# comment\n1 0\n", {}, "line 2 (\"# comment\") holds \"#\""},
			{"0, -1024\n", {}, "line 1 (\"0, -1024\") holds \"0,\""},
			{"0 -1024\n1 0\n2 1024, 3 2048\n", {}, "line 3 (\"2 1024, 3 2048\") holds \"1024,\""},
			{"0 -1024\n1 nan\n", {}, "line 2 (\"1 nan\") holds \"nan\""},
			{"0 -1024\n1e400 0\n", {}, "line 2 (\"1e400 0\") holds \"1e400\""},
			{"0 -1024\n1 0\n\n2 1024 7\n\n", {}, "the last value (line 4) has no HU beside it"},
		};
		for (const Case& c : cases)
		{
			// Starts non-empty so that the check for accepted texts proves parse clears the error,
			// not merely that it leaves it alone.
			std::string error = "not set";
			// For a refused text the expected pairs are empty, so pairs read before the bad token
			// must not come back.
			EXPECT_EQ(HULookupTable::parse(c.text, &error), c.pairs) << c.text;
			// Compares only as much of the message as the case gives, which lets a case leave out
			// the common ending.
			EXPECT_EQ(error.substr(0, std::string(c.error).size()), c.error) << c.text;
			// With an empty expectation the prefix comparison above compares nothing and would
			// pass for any message, so an accepted text needs this check of its own.
			if (!*c.error)
			{
				EXPECT_TRUE(error.empty()) << c.text << ": " << error;
			}
		}
	}

	TEST(HULookupTable, FilesThatCannotBeReadSayWhy)
	{
		const std::string empty = writeTemp("i115_hu_empty.txt", "");
		const std::string blank = writeTemp("i115_hu_blank.txt", "\n  \n");
		// The second line holds the letter O where a zero is meant, a slip that is hard to see in
		// the file and that the message must point out.
		const std::string bad = writeTemp("i115_hu_bad.txt", "0 -1024\n1 O\n2 1024\n");
		const std::string folder = std::filesystem::temp_directory_path().string();
		struct Case
		{
			std::string path;
			std::string reason;
		};
		const Case cases[] = {
			{"/nonexistent/lut.txt", "no such file"},
			{folder, "it is a folder"},
			{empty, "it holds no calibration pairs"},
			{blank, "it holds no calibration pairs"},
			{bad, "line 2 (\"1 O\") holds \"O\", which is not a finite number"},
		};
		// An empty file is an error for load although parse accepts empty text without one: load
		// adds the rule that a file has to hold at least one pair. The whole message is compared
		// here, including the path.
		for (const Case& c : cases)
		{
			std::string error;
			EXPECT_TRUE(HULookupTable::load(c.path, &error).empty()) << c.path;
			EXPECT_EQ(error, "cannot read the LUT file " + c.path + ": " + c.reason);
		}
		std::string error = "not set";
		const std::string good = writeTemp("i115_hu_good.txt", "0 -1024\n1 0\n");
		EXPECT_EQ(HULookupTable::load(good, &error), (Pairs{{0, -1024}, {1, 0}}));
		EXPECT_TRUE(error.empty()) << error;
		for (const std::string& path : {empty, blank, bad, good})
			std::remove(path.c_str());
	}

	// Paths that can never be a table are refused by their type and size before a byte is read: a device or a
	// pipe would be read without end (or block), a huge file read whole. Lines are read to a bounded length and
	// a message shows control bytes as "?".
	TEST(HULookupTable, PathsThatCannotBeATableAreRefusedBeforeReading)
	{
		// The process id keeps runs that share the temporary directory apart, which matters
		// because mkfifo fails when the path already exists.
		const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("hu-lut-" + std::to_string(::getpid()));
		std::filesystem::create_directories(folder);
		const std::string fifo = (folder / "pipe").string();
		ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
		// Sparse: the size is what is refused, no disk space is taken.
		const std::string huge = (folder / "huge.txt").string();
		std::ofstream(huge) << "0 -1024\n";
		// One byte over the limit, the smallest size that must be refused. The first line is a
		// valid pair, so the content is not what causes the refusal.
		std::filesystem::resize_file(huge, HULookupTable::kMaxFileBytes + 1);
		const std::string wide = (folder / "wide.txt").string();
		// The long line consists of digits only and follows a valid pair, so its length is
		// reported and not some unreadable character. It is one character over the limit.
		std::ofstream(wide) << "0 -1024\n" << std::string(HULookupTable::kMaxLineLength + 1, '1') << "\n";
		const std::string nul = (folder / "nul.txt").string();
		std::ofstream(nul, std::ios::binary) << "0 -1024\n1" << std::string(3, '\0') << " 0\n";
		struct Case
		{
			std::string path;
			std::string reason;
		};
		const Case cases[] = {
			{fifo, "it is not a regular file (a device, a pipe or a socket)"},
			{"/dev/zero", "it is not a regular file (a device, a pipe or a socket)"},
			{huge, "it holds " + std::to_string(HULookupTable::kMaxFileBytes + 1) + " bytes, more than the " +
					   std::to_string(HULookupTable::kMaxFileBytes) + " such a file can take"},
			{wide, "line 2 is longer than 4096 characters; a LUT file holds a pair or a few per line"},
			{nul, "line 2 (\"1??? 0\") holds \"1???\", which is not a finite number"},
		};
		for (const Case& c : cases)
		{
			std::string error;
			EXPECT_TRUE(HULookupTable::load(c.path, &error).empty()) << c.path;
			EXPECT_EQ(error, "cannot read the LUT file " + c.path + ": " + c.reason);
		}
		// A line of exactly the longest length is read.
		const std::string longest = (folder / "longest.txt").string();
		// 1 character, kMaxLineLength − 2 spaces and 1 character make exactly kMaxLineLength; the
		// newline is not counted.
		std::ofstream(longest) << "0 -1024\n1" << std::string(HULookupTable::kMaxLineLength - 2, ' ') << "0\n";
		std::string error;
		EXPECT_EQ(HULookupTable::load(longest, &error), (Pairs{{0, -1024}, {1, 0}})) << error;
		std::filesystem::remove_all(folder);
	}

	// A LUT path that can never be a table is refused as it is configured, so a run stops before any work; a
	// file that does not exist yet is left for the run to report.
	TEST(HUCalibration, ALutPathThatCannotBeATableIsRefusedWhenConfigured)
	{
		const std::string fifo = (std::filesystem::temp_directory_path() / ("hu-lut-pipe-" + std::to_string(::getpid()))).string();
		ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
		// The explicit std::string is needed because the type of the braced list is deduced from
		// its elements, which must all agree.
		for (const std::string& path : {fifo, std::string("/dev/zero"), std::filesystem::temp_directory_path().string()})
		{
			auto set = makeVolume<float>({0.f});
			HUCalibrationAlgorithm hu(*set);
			Properties p;
			p.setParam("lutFile", path);
			LogRecorder log;
			hu.configure(&p);
			// The refused path is not stored, so a later compute would not come across it.
			EXPECT_EQ(hu.p_lutFile.value(), "") << path;
			EXPECT_TRUE(log.contains(4, "HUCalibrationAlgorithm", "The LUT file " + path + " is not taken: ")) << path;
		}
		auto set = makeVolume<float>({0.f});
		HUCalibrationAlgorithm hu(*set);
		Properties p;
		p.setParam("lutFile", std::string("/nonexistent/lut.txt"));
		hu.configure(&p);
		// Unlike the paths above, a missing file is kept as configured; compute reports it, as the
		// test of unreadable files shows.
		EXPECT_EQ(hu.p_lutFile.value(), "/nonexistent/lut.txt");
		std::remove(fifo.c_str());
	}

	TEST(HUCalibration, LutFileReplacesTheMapping)
	{
		const std::string path = writeTemp("i21_hu_lut.txt", "0 -1024\n1 0\n2 1024\n");
		auto set = makeVolume<float>({0.f, 0.5f, 2.f});
		HUCalibrationAlgorithm hu(*set);
		hu.p_lutFile = path;
		LogRecorder log;
		// 0.5 lies halfway between −1024 and 0 HU, so it becomes −512 HU and the pixel (−512 +
		// 1024) * 4 = 2048.
		EXPECT_EQ(run(hu), (std::vector<uint16_t>{0, 512 * 4, 2048 * 4}));
		EXPECT_TRUE(log.contains(2, "CT.Calibration.HUCalibration", "LUT file given. Additional \"Hounsfield unit mappings\" will be ignored."));
		EXPECT_TRUE(log.contains(2, "CT.Calibration.HUCalibration", "Loaded LUT from " + path));
		// The pairs read stay in the mapping.
		EXPECT_EQ(hu.p_valueToHUmapping.value(), (Pairs{{0, -1024}, {1, 0}, {2, 1024}}));
		std::remove(path.c_str());
	}

	TEST(HUCalibration, TooFewPairsFailWithTheMessage)
	{
		// One pair and none at all: both are below the two points that a line needs.
		for (const Pairs& mapping : {Pairs{{0, 0}}, Pairs{}})
		{
			auto set = makeVolume<float>({0.f});
			HUCalibrationAlgorithm hu(*set);
			hu.p_valueToHUmapping = mapping;
			LogRecorder log;
			hu.compute();
			EXPECT_EQ(hu.status(), 1) << mapping.size();
			EXPECT_TRUE(log.contains(4, "HUCalibrationAlgorithm", "At least two calibration pairs are required")) << mapping.size();
			EXPECT_TRUE(hu.takeOutput().empty());
		}
	}

	// A LUT file that cannot be read stops the calibration with the reason; the mapping is not replaced and the
	// file is not reported as loaded. A file of one pair is read and then refused as too short.
	TEST(HUCalibration, UnreadableLutFileFailsWithTheReason)
	{
		const std::string header = writeTemp("i21_hu_header.txt", "value HU\n0 -1024\n1 0\n");
		const std::string tail = writeTemp("i115_hu_tail.txt", "0 -1024\n1 0\nend\n");
		const std::string empty = writeTemp("i115_hu_empty_lut.txt", "");
		const std::string one = writeTemp("i115_hu_one.txt", "0 -1024\n");
		const std::string folder = std::filesystem::temp_directory_path().string();
		struct Case
		{
			std::string lut;
			std::string message;
		};
		const Case cases[] = {
			{"/nonexistent/i21/lut.txt", "cannot read the LUT file /nonexistent/i21/lut.txt: no such file"},
			{folder, "cannot read the LUT file " + folder + ": it is a folder"},
			{empty, "cannot read the LUT file " + empty + ": it holds no calibration pairs"},
			{header, "cannot read the LUT file " + header + ": line 1 (\"value HU\")"},
			{tail, "cannot read the LUT file " + tail + ": line 3 (\"end\")"},
			{one, "At least two calibration pairs are required"},
		};
		for (const Case& c : cases)
		{
			auto set = makeVolume<float>({0.f});
			HUCalibrationAlgorithm hu(*set);
			// A valid mapping is in place, so a failure shows that compute does not fall back to
			// it when the file cannot be used.
			hu.p_valueToHUmapping = Pairs{{0, 0}, {1, 1}};
			// Set directly, not through configure, which would refuse the folder; this way compute
			// has to detect it itself.
			hu.p_lutFile = c.lut;
			LogRecorder log;
			hu.compute();
			EXPECT_EQ(hu.status(), 1) << c.lut;
			EXPECT_TRUE(log.contains(4, "HUCalibrationAlgorithm", c.message))
				<< c.lut << ": " << (log.records().empty() ? std::string("no message") : log.records().back().text);
			EXPECT_TRUE(hu.takeOutput().empty());
			// The one-pair file is left out because it is read successfully and fails only at the
			// later check of the pair count.
			if (c.lut != one)
			{
				EXPECT_EQ(hu.p_valueToHUmapping.value(), (Pairs{{0, 0}, {1, 1}})) << c.lut;
				EXPECT_FALSE(log.contains(2, "CT.Calibration.HUCalibration", "Loaded LUT from " + c.lut)) << c.lut;
			}
		}
		for (const std::string& path : {header, tail, empty, one})
			std::remove(path.c_str());
	}

	// Pairs out of order are refused with the place where the order breaks, from a LUT file as well.
	TEST(HUCalibration, PairsOutOfOrderFailWithTheMessage)
	{
		const std::string lut = writeTemp("i21_hu_descending.txt", "0.2 0\n0 -1000\n");
		struct Case
		{
			std::string lut;
			Pairs mapping;
			std::string message;
		};
		// Pairs are counted from 1 in the message. In the second case 0.4 comes after 0.5, so the
		// third pair is named although the first two are in order.
		const Case cases[] = {{"", {{0.2, 0}, {0.0, -1000}}, "pair 2 (0) follows 0.2"},
			{"", {{0.0, -1000}, {0.5, 0}, {0.4, 500}}, "pair 3 (0.4) follows 0.5"}, {lut, {}, "pair 2 (0) follows 0.2"}};
		for (const Case& c : cases)
		{
			auto set = makeVolume<float>({0.f, 0.1f, 0.2f});
			HUCalibrationAlgorithm hu(*set);
			hu.p_valueToHUmapping = c.mapping;
			hu.p_lutFile = c.lut;
			LogRecorder log;
			hu.compute();
			EXPECT_EQ(hu.status(), 1) << c.message;
			EXPECT_TRUE(log.contains(4, "HUCalibrationAlgorithm", "The calibration pairs must be in ascending order of value: " + c.message))
				<< (log.records().empty() ? std::string("no message") : log.records().back().text);
			EXPECT_TRUE(hu.takeOutput().empty());
		}
		std::remove(lut.c_str());
	}

	// Pairs that make no curve (a number that is not finite, a value given twice) are refused when they are
	// set, naming the pair; the mapping before stays. Given straight to the parameter, compute refuses them.
	TEST(HUCalibration, PairsThatMakeNoCurveAreRefused)
	{
		// The mapping that must survive each refusal. It differs from the initial float mapping,
		// so a reset to that one would be noticed as well.
		const Pairs kept = {{-1.0, -1024.0}, {5.0, 2000.0}};
		struct Case
		{
			const char* text;
			Pairs pairs;
			const char* message;
		};
		const double nan = std::nan(""), inf = HUGE_VAL;
		// Each case gives the same pairs twice, as text for configure and as numbers for compute,
		// and both ways must give the same message. A repeated value gets its own message, while
		// 0.5 after 1 is reported as a break in the order.
		const Case cases[] = {
			{"nan -1000; 1 0", {{nan, -1000}, {1, 0}}, "The calibration pair 1 (nan -1000) is not a pair of finite numbers"},
			{"0 nan; 1 0", {{0, nan}, {1, 0}}, "The calibration pair 1 (0 nan) is not a pair of finite numbers"},
			{"0 -1000; inf 0", {{0, -1000}, {inf, 0}}, "The calibration pair 2 (inf 0) is not a pair of finite numbers"},
			{"0 -inf; 1 inf", {{0, -inf}, {1, inf}}, "The calibration pair 1 (0 -inf) is not a pair of finite numbers"},
			{"0 -1000; 0.5 0; 0.5 500; 1 1000", {{0, -1000}, {0.5, 0}, {0.5, 500}, {1, 1000}},
				"The calibration pairs 2 and 3 share the value 0.5"},
			{"0 -1000; 1 0; 0.5 500", {{0, -1000}, {1, 0}, {0.5, 500}},
				"The calibration pairs must be in ascending order of value: pair 3 (0.5) follows 1"},
		};
		// Both interpolation modes run through the cases, since the refusal must not depend on
		// which curve would be built.
		for (const bool spline : {false, true})
			for (const Case& c : cases)
			{
				SCOPED_TRACE(std::string(c.text) + (spline ? " (spline)" : ""));
				auto set = makeVolume<float>({0.f, 0.5f, 1.f});
				HUCalibrationAlgorithm hu(*set);
				hu.p_valueToHUmapping = kept;
				Properties p;
				p.setParam("valueToHUmapping", std::string(c.text));
				p.setParam("useSplineInterp", spline);
				{
					// Each step has its own recorder in its own scope, so that the same message
					// logged by one step is not taken for that of the next.
					LogRecorder log;
					hu.configure(&p);
					EXPECT_EQ(hu.p_valueToHUmapping.value(), kept);
					EXPECT_TRUE(log.contains(4, "HUCalibrationAlgorithm", c.message))
						<< (log.records().empty() ? std::string("no message") : log.records().back().text);
				}
				// The deprecated key is refused the same way.
				{
					Properties old;
					old.setParam("Hounsfield unit mappings", std::string(c.text));
					LogRecorder log;
					hu.configure(&old);
					EXPECT_EQ(hu.p_valueToHUmapping.value(), kept);
					EXPECT_TRUE(log.contains(4, "HUCalibrationAlgorithm", c.message));
				}
				// Assigning the parameter bypasses the check made in configure, so the bad pairs
				// are really in place when compute starts.
				hu.p_valueToHUmapping = c.pairs;
				LogRecorder log;
				hu.compute();
				EXPECT_EQ(hu.status(), 1);
				EXPECT_TRUE(log.contains(4, "HUCalibrationAlgorithm", c.message));
				EXPECT_TRUE(hu.takeOutput().empty());
			}
	}

	TEST(HUCalibration, DeprecatedKeysWinWithTheirWarnings)
	{
		auto set = makeVolume<float>({0.f});
		HUCalibrationAlgorithm hu(*set);
		Properties p;
		p.setParam("valueToHUmapping", Pairs{{0, 0}, {1, 1}});
		// Current and deprecated key are both given with different pairs, so the result shows
		// which of them is used: the deprecated one.
		p.setParam("Hounsfield unit mappings", Pairs{{0, -1024}, {2, 1024}});
		p.setParam("Hounsfield LUT", std::string("old.txt"));
		p.setParam("useSplineInterpolation", true);
		LogRecorder log;
		hu.configure(&p);
		EXPECT_EQ(hu.p_valueToHUmapping.value(), (Pairs{{0, -1024}, {2, 1024}}));
		EXPECT_EQ(hu.p_lutFile.value(), "old.txt");
		EXPECT_TRUE(hu.p_useSplineInterp.value());
		EXPECT_TRUE(log.contains(3, "CT.Calibration.HUCalibration",
			"Deprecated parameter detected: \"Hounsfield unit mappings\". Please use \"valueToHUmapping\" instead."));
		EXPECT_TRUE(log.contains(3, "CT.Calibration.HUCalibration",
			"Deprecated parameter detected: \"Hounsfield LUT\". Please use \"lutFile\" instead."));
		EXPECT_TRUE(log.contains(3, "CT.Calibration.HUCalibration",
			"Deprecated parameter detected: \"useSplineInterpolation\". Please use \"useSplineInterp\" instead."));
	}

	TEST(HUCalibration, ConfigurationAndCompatibility)
	{
		auto set = makeVolume<float>({0.f}, 2);
		HUCalibrationAlgorithm hu(*set);
		Properties p;
		hu.configuration(&p);
		// Only the current names are written out. The deprecated keys are accepted by configure
		// but do not appear here.
		EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"convertTo12Bit", "lutFile", "useSplineInterp", "valueToHUmapping"}));
		EXPECT_EQ(p.paramType("lutFile"), 10);
		EXPECT_EQ(p.paramAttributes("lutFile"),
			(Properties::Attributes{{"filter", "Any files (*);;Text files (*.txt)"}, {"type", "OpenFile"}}));
		EXPECT_STREQ(HUCalibrationAlgorithm::kId, "HUCalibration");
		EXPECT_STREQ(HUCalibrationAlgorithm::kMenuPath, "CT;Hounsfield Calibration");

		DataList one({set.get()});
		Algorithm* created = nullptr;
		EXPECT_TRUE(HUCalibrationAlgorithm::createCompatible(one, &created));
		// The created algorithm belongs to the caller, hence the delete. Without the second
		// argument, as further down, createCompatible is used only for its answer.
		ASSERT_NE(created, nullptr);
		delete created;
		auto other = makeVolume<float>({0.f}, 2);
		// Two sets are refused even though each would be accepted alone.
		EXPECT_FALSE(HUCalibrationAlgorithm::createCompatible(DataList({set.get(), other.get()})));
		// The list refers to the set and does not copy it, so the changed modality is seen through
		// the same list.
		set->setModality(Data::XRay);
		EXPECT_FALSE(HUCalibrationAlgorithm::createCompatible(one));
	}

	// A reconstruction of one slice is held as a 2-D image: it is calibrated like a volume of several slices.
	TEST(HUCalibration, OneSliceVolume)
	{
		auto slice = makeVolume<float>({0.f, 1.f, 4.f}, 1);
		// Confirms the premise of the test: with one slice the set counts as a 2-D image, so a
		// check that looked for volumes only would refuse it.
		ASSERT_EQ(slice->kind(), Data::Image2D);
		Algorithm* created = nullptr;
		ASSERT_TRUE(HUCalibrationAlgorithm::createCompatible(DataList({slice.get()}), &created));
		ASSERT_NE(created, nullptr);
		// createCompatible hands back a base pointer. The cast gives access to the concrete type
		// that run needs, and the unique_ptr takes over the ownership.
		std::unique_ptr<HUCalibrationAlgorithm> hu(static_cast<HUCalibrationAlgorithm*>(created));
		// The initial float mapping: 0 → −1024 HU, 4 → 15359 HU.
		EXPECT_EQ(run(*hu), (std::vector<uint16_t>{0, 16383, 65532}));
		// An X-ray frame is still no volume.
		slice->setModality(Data::XRay);
		EXPECT_FALSE(HUCalibrationAlgorithm::createCompatible(DataList({slice.get()})));
	}
}
