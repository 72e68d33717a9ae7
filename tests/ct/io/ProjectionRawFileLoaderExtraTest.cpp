/*
 * Checks a loader that reads projection frames either as headerless pixels, whose size must match
 * an entry in a format list, or as files that carry their own header. The tests write generated
 * frames into a scratch folder; scanDirectory() then picks the mode and the format, and load()
 * puts the readable frames into the set given at construction. Format index 28, one past the 28
 * fixed entries, marks header mode. Generated pixels depend on a seed, which lets a test tell
 * which file ended up at which place.
 */
#include "ct/io/ProjectionRawFileLoaderExtra.h"

#include "tests/ct/io/ProjectionFileTestUtils.h"

#include "host/core/Log.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace ProjectionFileTest;

namespace
{
	// The order of the conditions matters: the cast gives null for another pixel type, and
	// comparing the size first keeps memcmp inside the regenerated frame of width × height 16-bit
	// pixels.
	bool holdsFrame(const SharedImageSet& set, int frame, int width, int height, int seed)
	{
		const auto* image = dynamic_cast<const TypedImage<uint16_t>*>(set.mem(frame));
		return image && image->width() == width && image->height() == height &&
			   std::memcmp(image->data(), rawFrame(width, height, seed).data(), image->byteSize()) == 0;
	}
}

TEST(ProjectionRawFileLoaderExtra, EighteenMoreFormats)
{
	SharedImageSet set;
	ProjectionRawFileLoaderExtra loader(set);
	ASSERT_EQ(loader.formats().size(), 28u);
	// Width, height and size in bytes, expected at indices 10 to 27. The position counts, as other
	// tests name formats by index: 512 × 512 is 14. Entry 11 has four bytes per pixel (1248 · 960
	// · 4 = 4792320), so format 21 must be Float.
	const std::vector<std::array<size_t, 3>> expected = {
		{608, 616, 749056},   {288, 616, 354816},   {638, 1024, 1306624}, {560, 880, 985600},   {512, 512, 524288},
		{1316, 1312, 3453184}, {1536, 864, 2654208}, {576, 800, 921600},  {1152, 1600, 3686400}, {1024, 1025, 2099200},
		{1096, 888, 1946496}, {1248, 960, 4792320}, {32, 448, 28672},     {56, 1510, 169120},   {58, 1505, 174580},
		{57, 2304, 262656},   {184, 686, 252448},   {184, 500, 184000}};
	for (size_t i = 0; i < expected.size(); ++i)
	{
		const ImageDescriptor& d = loader.formats()[10 + i];
		EXPECT_EQ((std::array<size_t, 3>{size_t(d.width), size_t(d.height), d.byteSize()}), expected[i]) << 10 + i;
		EXPECT_EQ(d.pixelType, 10 + i == 21 ? PixelType::Float : PixelType::UShort) << 10 + i;
	}
}

TEST(ProjectionRawFileLoaderExtra, TwoRawFramesStayRaw)
{
	ScratchFolder folder("extra-raw");
	writeFile(folder / "a.raw", rawFrame(512, 512, 1));
	writeFile(folder / "b.raw", rawFrame(512, 512, 2));
	SharedImageSet set;
	ProjectionRawFileLoaderExtra loader(set);
	ASSERT_EQ(loader.scanDirectory(folder.path()), 2);
	EXPECT_EQ(loader.formatIndex(), 14);
	EXPECT_FALSE(loader.headerFrameMode());
	loader.load(0);
	ASSERT_EQ(set.size(), 2);
	EXPECT_TRUE(holdsFrame(set, 0, 512, 512, 1));
	EXPECT_TRUE(holdsFrame(set, 1, 512, 512, 2));
}

TEST(ProjectionRawFileLoaderExtra, HeaderFramesWithTheirOwnHeaders)
{
	ScratchFolder folder("extra-header");
	// The third argument is the comment length, so the pixels of the four files start at 64, 81,
	// 364 and 69. A length of 300 needs both of its header bytes. The extra last argument of f3
	// gives it a type the reader refuses.
	writeFile(folder / "f1.img", headerFrame(64, 48, 0, 1));
	writeFile(folder / "f2.img", headerFrame(64, 48, 17, 2));
	writeFile(folder / "f3.img", headerFrame(64, 48, 300, 3, 4));
	writeFile(folder / "f4.img", headerFrame(64, 48, 5, 4));
	SharedImageSet set;
	ProjectionRawFileLoaderExtra loader(set);
	RecordingProgress progress;
	loader.setProgress(&progress);
	LogRecorder log;
	// The scan counts f3 too; load() then drops it without leaving a gap, so f4 becomes frame 2,
	// while progress still counts four steps.
	ASSERT_EQ(loader.scanDirectory(folder.path()), 4);
	EXPECT_TRUE(loader.headerFrameMode());
	EXPECT_EQ(loader.formatIndex(), 28);
	EXPECT_EQ(loader.format().width, 64);
	EXPECT_EQ(loader.format().height, 48);
	loader.load(0);
	ASSERT_EQ(set.size(), 3);
	EXPECT_TRUE(holdsFrame(set, 0, 64, 48, 1));
	EXPECT_TRUE(holdsFrame(set, 1, 64, 48, 2));
	EXPECT_TRUE(holdsFrame(set, 2, 64, 48, 4));
	EXPECT_TRUE(log.contains(3, "CT.ProjectionRawFileLoader.Extra",
							 "loadITEX: " + (folder / "f3.img") + " has wrong image type (only 16 bit supported)!"));
	EXPECT_EQ(progress.currentSteps, (std::vector<int>{1, 2, 3, 4}));

	// Each header frame is read with its own header, so a frame of another size would join the set: a
	// folder that mixes sizes is refused as a whole.
	writeFile(folder / "f5.img", headerFrame(32, 20, 5, 5));
	EXPECT_EQ(loader.scanDirectory(folder.path()), 0);
	EXPECT_TRUE(loader.files().empty());
	// Only three files are listed as 64 x 48 because f3, whose header is refused, has no say in
	// the size check.
	EXPECT_TRUE(log.contains(4, "CT.ProjectionRawFileLoader.Extra", "64 x 48 pixels (3 files), 32 x 20 pixels (1 file)"));
}

TEST(ProjectionRawFileLoaderExtra, HeaderFramesWithFrameSkipMaskAndCancel)
{
	ScratchFolder folder("extra-skip");
	for (int i = 0; i < 5; ++i)
		writeFile(folder / ("f" + std::to_string(i) + ".img"), headerFrame(8, 4, i, i));
	{
		SharedImageSet set;
		ProjectionRawFileLoaderExtra loader(set);
		RecordingProgress progress;
		loader.setProgress(&progress);
		// With a skip of 1 the files 0, 2 and 4 are visited. The mask is indexed by file number: 0
		// is valid, 2 is not, and 4 lies past the end, which leaves one frame. Indexed by visit,
		// file 2 would be loaded too.
		loader.setValidFrames({true, true, false});
		ASSERT_EQ(loader.scanDirectory(folder.path()), 5);
		loader.load(1);
		ASSERT_EQ(set.size(), 1);
		EXPECT_TRUE(holdsFrame(set, 0, 8, 4, 0));
		EXPECT_EQ(progress.steps, std::vector<int>{3});
		EXPECT_EQ(progress.currentSteps, (std::vector<int>{1, 2, 3})) << "every visited file advances the task";
	}
	{
		SharedImageSet set;
		ProjectionRawFileLoaderExtra loader(set);
		RecordingProgress progress(2);
		loader.setProgress(&progress);
		ASSERT_EQ(loader.scanDirectory(folder.path()), 5);
		loader.load(0);
		EXPECT_EQ(set.size(), 2);
	}
}

TEST(ProjectionRawFileLoaderExtra, ModeFollowsEveryScan)
{
	ScratchFolder headers("extra-mode-headers");
	writeFile(headers / "a.img", headerFrame(8, 4, 0, 1));
	ScratchFolder raw("extra-mode-raw");
	writeFile(raw / "a.raw", rawFrame(512, 512, 1));
	writeFile(raw / "b.raw", rawFrame(512, 512, 2));

	// One loader serves both scans, so a mode kept from the header folder would show up in the raw
	// one.
	SharedImageSet set;
	ProjectionRawFileLoaderExtra loader(set);
	ASSERT_EQ(loader.scanDirectory(headers.path()), 1);
	EXPECT_TRUE(loader.headerFrameMode());
	ASSERT_EQ(loader.scanDirectory(raw.path()), 2);
	EXPECT_FALSE(loader.headerFrameMode());
	loader.load(0);
	ASSERT_EQ(set.size(), 2);
	EXPECT_TRUE(holdsFrame(set, 1, 512, 512, 2));
}

TEST(ProjectionRawFileLoaderExtra, SingleFrameOfAKnownSize)
{
	// One raw frame of a known size stays raw; a single header frame that happens to have a known size is read
	// with its header (64 + 1728 + 2·112·120 = 28672 bytes, the size of format 22, 32 × 448).
	struct Case
	{
		const char* name;
		std::string bytes;
		bool headerMode;
		int width, height;
	};
	const std::vector<Case> cases = {{"only.raw", rawFrame(512, 512, 3), false, 512, 512},
									 {"only.img", headerFrame(112, 120, 1728, 3), true, 112, 120}};
	for (const auto& c : cases)
	{
		ScratchFolder folder("extra-single");
		writeFile(folder / c.name, c.bytes);
		SharedImageSet set;
		ProjectionRawFileLoaderExtra loader(set);
		ASSERT_EQ(loader.scanDirectory(folder.path()), 1) << c.name;
		EXPECT_EQ(loader.headerFrameMode(), c.headerMode) << c.name;
		EXPECT_EQ(loader.formatIndex(), c.headerMode ? 28 : 14) << c.name;
		loader.load(0);
		ASSERT_EQ(set.size(), 1) << c.name;
		EXPECT_TRUE(holdsFrame(set, 0, c.width, c.height, 3)) << c.name;
	}
}

TEST(ProjectionRawFileLoaderExtra, HeaderReaderRefusals)
{
	ScratchFolder folder("extra-refusals");
	const std::string good = headerFrame(16, 8, 10, 1);
	ImageDescriptor descriptor;
	writeFile(folder / "good.img", good);
	ASSERT_TRUE(ProjectionRawFileLoaderExtra::readITEXHeader(folder / "good.img", descriptor));
	EXPECT_EQ(descriptor.width, 16);
	EXPECT_EQ(descriptor.height, 8);
	EXPECT_EQ(descriptor.pixelType, PixelType::UShort);

	struct Case
	{
		const char* name;
		std::string bytes;
		const char* message;
		// The result expected from readITEXHeader(). It judges the header alone, so a file with
		// too few pixels passes there and still fails in loadITEX().
		bool headerValid;
	};
	std::string badMagic = good;
	badMagic[0] = 'X';
	std::string longComment = good;
	// The low byte of the comment length goes from 10 to 255, so the pixels would run from 319 to
	// 575 in a file of 330 bytes.
	longComment[2] = char(0xff);
	const std::vector<Case> cases = {
		{"cut-header", good.substr(0, 40), "is not an ITEX file!", false},
		{"magic", badMagic, "is not an ITEX file!", false},
		{"cut-pixels", good.substr(0, good.size() - 1), "is shorter than its header says", true},
		{"long-comment", longComment, "is shorter than its header says", true},
		{"no-pixels", headerFrame(0, 8, 0, 1), "holds a frame without pixels", false},
		{"type", headerFrame(16, 8, 0, 1, 4), "has wrong image type", false},
	};
	for (const auto& c : cases)
	{
		const std::string path = folder / (std::string(c.name) + ".img");
		writeFile(path, c.bytes);
		LogRecorder log;
		EXPECT_EQ(ProjectionRawFileLoaderExtra::loadITEX(path), nullptr) << c.name;
		EXPECT_TRUE(log.contains(3, "CT.ProjectionRawFileLoader.Extra", c.message)) << c.name;
		EXPECT_EQ(ProjectionRawFileLoaderExtra::readITEXHeader(path, descriptor), c.headerValid) << c.name;
	}
	EXPECT_EQ(ProjectionRawFileLoaderExtra::loadITEX(folder / "missing.img"), nullptr);
	EXPECT_FALSE(ProjectionRawFileLoaderExtra::readITEXHeader(folder / "missing.img", descriptor));
}

TEST(ProjectionRawFileLoaderExtra, FolderWithoutValidHeaderFindsNothing)
{
	ScratchFolder folder("extra-none");
	// Long enough for a 64-byte header, but not a valid one. The valid b.img beside it does not
	// rescue the folder.
	writeFile(folder / "a.img", std::string(100, 'x'));
	writeFile(folder / "b.img", headerFrame(8, 4, 0, 1));
	SharedImageSet set;
	ProjectionRawFileLoaderExtra loader(set);
	EXPECT_EQ(loader.scanDirectory(folder.path()), 0);
	EXPECT_TRUE(loader.files().empty());
	EXPECT_FALSE(loader.headerFrameMode());
	EXPECT_EQ(loader.formats().size(), 28u);
}

TEST(ProjectionRawFileLoaderExtra, CutAndFlippedHeaderFramesNeverGiveUnreadPixels)
{
	ScratchFolder folder("extra-cut");
	const std::string good = headerFrame(6, 4, 3, 1);
	const std::string path = folder / "frame.img";
	// Returns whether the file loaded; if it did, its pixels must match the stored ones. EXPECT is
	// used because ASSERT needs a function that returns void. The casts to uint8_t keep length
	// bytes above 127 from turning negative.
	const auto check = [&](const std::string& bytes, const std::string& what) {
		writeFile(path, bytes);
		const auto image = ProjectionRawFileLoaderExtra::loadITEX(path);
		if (!image)
			return false;
		// The image holds exactly the pixels stored after the header and the comment.
		const size_t start = 64 + (uint8_t(bytes[2]) | uint8_t(bytes[3]) << 8);
		EXPECT_LE(start + image->byteSize(), bytes.size()) << what;
		EXPECT_EQ(std::memcmp(image->data(), bytes.data() + start, image->byteSize()), 0) << what;
		return true;
	};
	// The whole frame has 64 + 3 + 2·6·4 = 115 bytes. The loop includes that length, so 114 must
	// fail and 115 must load.
	for (size_t length = 0; length <= good.size(); ++length)
		EXPECT_EQ(check(good.substr(0, length), "cut at " + std::to_string(length)), length == good.size());
	// The result is ignored, as a flipped byte may still leave a readable frame; the checks inside
	// the lambda are what counts. Flipping byte 2 turns the comment length 3 into 252, which would
	// put the pixels at 316, past the end.
	for (size_t at = 0; at < 16; ++at)
	{
		std::string flipped = good;
		flipped[at] = char(~flipped[at]);
		check(flipped, "flipped at " + std::to_string(at));
	}
}
