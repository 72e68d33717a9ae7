/*
 * Checks how a folder of raw frames without headers becomes a SharedImageSet. A loader is bound to
 * its set; scanDirectory() lists the matching files and takes the format whose byte size equals
 * that of the first one, and load() then reads the listed files into the set. The order counts,
 * because load() works from the list and format that the scan left behind. Test frames are
 * generated from a seed, so comparing the stored bytes with regenerated frames shows which file
 * ended up at which position.
 */
#include "ct/io/ProjectionRawFileLoader.h"

#include "tests/ct/io/ProjectionFileTestUtils.h"

#include "host/core/Log.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <thread>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace ProjectionFileTest;

namespace
{
	// At two bytes per pixel a frame takes 1480 · 60 · 2 = 177600 bytes, the size of entry 5 in
	// the loader's format list, so a scan recognises these files.
	constexpr int kProjectionRawFileLoaderTestW = 1480, kProjectionRawFileLoaderTestH = 60;

	// The zero padding makes byte order agree with numeric order: without it frame 10 would sort
	// before frame 2.
	std::string frameName(int i)
	{
		char name[32];
		std::snprintf(name, sizeof(name), "proj_%04d.raw", i);
		return name;
	}

	/// Twelve frames of 1480 × 60 named proj_0001.raw … proj_0012.raw, frame k with seed k.
	void writeTwelveFrames(const ScratchFolder& folder)
	{
		for (int i = 1; i <= 12; ++i)
			writeFile(folder / frameName(i), rawFrame(kProjectionRawFileLoaderTestW, kProjectionRawFileLoaderTestH, i));
	}

	/// The seed of the file whose bytes the image holds, or −1.
	int seedOf(const SharedImageSet& set, int frame)
	{
		// A null pointer or an image of another pixel type fails the cast and ends as −1 instead
		// of being compared.
		const auto* image = dynamic_cast<const TypedImage<uint16_t>*>(set.mem(frame));
		if (!image || image->width() != kProjectionRawFileLoaderTestW || image->height() != kProjectionRawFileLoaderTestH)
			return -1;
		for (int seed = 0; seed <= 12; ++seed)
			if (std::memcmp(image->data(), rawFrame(kProjectionRawFileLoaderTestW, kProjectionRawFileLoaderTestH, seed).data(), image->byteSize()) == 0)
				return seed;
		return -1;
	}

	std::vector<int> seeds(const SharedImageSet& set)
	{
		std::vector<int> out;
		for (int i = 0; i < set.size(); ++i)
			out.push_back(seedOf(set, i));
		return out;
	}
}

TEST(ProjectionRawFileLoader, FormatsInOrder)
{
	SharedImageSet set;
	ProjectionRawFileLoader loader(set);
	// A row holds width, height and bytes, as in 992 · 672 · 2 = 1333248. The byte sizes all
	// differ, so a file size fits at most one entry.
	const std::vector<std::array<size_t, 3>> expected = {
		{992, 672, 1333248}, {496, 336, 333312},  {992, 666, 1321344}, {1009, 682, 1376276}, {504, 341, 343728},
		{1480, 60, 177600},  {1512, 60, 181440},  {58, 1504, 174464},  {184, 686, 252448},   {1516, 1516, 4596512}};
	// A wrong length ends the test here, before the loop could index past the end of the loader's
	// list.
	ASSERT_EQ(loader.formats().size(), expected.size());
	for (size_t i = 0; i < expected.size(); ++i)
	{
		const ImageDescriptor& d = loader.formats()[i];
		EXPECT_EQ(d.pixelType, PixelType::UShort);
		EXPECT_EQ((std::array<size_t, 3>{size_t(d.width), size_t(d.height), d.byteSize()}), expected[i]) << i;
		EXPECT_EQ(d.slices, 1);
		EXPECT_EQ(d.channels, 1);
	}
	// Before a scan no format is chosen, which shows as index −1 and a descriptor of zero bytes.
	EXPECT_EQ(loader.formatIndex(), -1);
	EXPECT_EQ(loader.format().byteSize(), 0u);
}

TEST(ProjectionRawFileLoader, LoadsEveryFileInNameOrderWithTheFilesBytes)
{
	ScratchFolder folder("raw-twelve");
	writeTwelveFrames(folder);
	SharedImageSet set;
	ProjectionRawFileLoader loader(set);
	RecordingProgress progress;
	loader.setProgress(&progress);
	LogRecorder log;
	ASSERT_EQ(loader.scanDirectory(folder.path()), 12);
	EXPECT_TRUE(log.contains(2, "CT.ProjectionRawFileLoader", "Found 12 files to load"));
	EXPECT_EQ(loader.formatIndex(), 5);
	loader.load(0);
	EXPECT_EQ(seeds(set), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
	EXPECT_EQ(progress.steps, std::vector<int>{12});
	EXPECT_EQ(progress.texts, std::vector<std::string>{"Loading..."});
}

TEST(ProjectionRawFileLoader, FrameSkipTakesEverySecondFile)
{
	ScratchFolder folder("raw-skip");
	writeTwelveFrames(folder);
	SharedImageSet set;
	ProjectionRawFileLoader loader(set);
	RecordingProgress progress;
	loader.setProgress(&progress);
	ASSERT_EQ(loader.scanDirectory(folder.path()), 12);
	// A skip of 1 means a stride of 2: list positions 0, 2, … 10 are read, which hold seeds 1, 3,
	// … 11, and the progress is announced with 6 steps rather than 12.
	loader.load(1);
	EXPECT_EQ(seeds(set), (std::vector<int>{1, 3, 5, 7, 9, 11}));
	EXPECT_EQ(progress.steps, std::vector<int>{6});
	EXPECT_EQ(progress.currentSteps.back(), 6);
}

TEST(ProjectionRawFileLoader, FirstFileOfUnknownSizeLoadsNothing)
{
	ScratchFolder folder("raw-unknown");
	writeTwelveFrames(folder);
	// This name sorts before "proj_", and 1000 bytes fit no format. As the first file decides, the
	// twelve good files behind it are dropped too.
	writeFile(folder / "a_first.raw", std::string(1000, 'x'));
	SharedImageSet set;
	ProjectionRawFileLoader loader(set);
	LogRecorder log;
	EXPECT_EQ(loader.scanDirectory(folder.path()), 0);
	EXPECT_TRUE(log.contains(4, "CT.ProjectionRawFileLoader", "Failed to determine format of input files"));
	EXPECT_TRUE(loader.files().empty());
	EXPECT_EQ(loader.formatIndex(), -1);
	loader.load(0);
	EXPECT_EQ(set.size(), 0);
}

TEST(ProjectionRawFileLoader, NamePatternAndByteOrder)
{
	ScratchFolder folder("raw-names");
	// The folder's own name would match the pattern: only file names count.
	const std::string sub = folder / "raw.2024";
	std::filesystem::create_directories(sub);
	const std::string frame = rawFrame(kProjectionRawFileLoaderTestW, kProjectionRawFileLoaderTestH, 0);
	// Five of the nine names match. "SCAN.Raw" fails for its mixed case, "raw.12" for having two
	// digits, and "a.raw.bak" because neither ".raw" ends it nor four digits follow "raw.".
	for (const char* name : {"img10.raw", "img2.raw", "scan.raw.0007", "SCAN.Raw", "x.img", "y.RAW", "notes.txt",
							 "raw.12", "a.raw.bak"})
		writeFile(sub + "/" + name, frame);
	SharedImageSet set;
	ProjectionRawFileLoader loader(set);
	ASSERT_EQ(loader.scanDirectory(sub), 5);
	std::vector<std::string> names;
	for (const auto& path : loader.files())
		names.push_back(path.substr(path.find_last_of('/') + 1));
	// Names are compared byte by byte, not as numbers, so "img10" comes before "img2" because '1'
	// is less than '2'.
	EXPECT_EQ(names, (std::vector<std::string>{"img10.raw", "img2.raw", "scan.raw.0007", "x.img", "y.RAW"}))
		<< "raw. counts only when four digits follow";
}

TEST(ProjectionRawFileLoader, EmptyOrMissingFolderFindsNothing)
{
	ScratchFolder folder("raw-empty");
	SharedImageSet set;
	ProjectionRawFileLoader loader(set);
	LogRecorder log;
	EXPECT_EQ(loader.scanDirectory(folder.path()), 0);
	EXPECT_TRUE(log.contains(4, "CT.ProjectionRawFileLoader", "holds no frame files"));
	EXPECT_EQ(loader.scanDirectory(folder / "missing"), 0);
	EXPECT_TRUE(log.contains(4, "CT.ProjectionRawFileLoader", "missing\" does not exist"));
}

TEST(ProjectionRawFileLoader, MaskShorterThanTheListAndWrongSizedFiles)
{
	ScratchFolder folder("raw-mask");
	writeTwelveFrames(folder);
	// A later file of another size is skipped with a warning and leaves no gap.
	writeFile(folder / frameName(3), std::string(100, 'x'));
	SharedImageSet set;
	ProjectionRawFileLoader loader(set);
	RecordingProgress progress;
	loader.setProgress(&progress);
	// The set entries choose files 1, 3, 4 and 6; files 7 to 12 lie past the end of the mask and
	// count as invalid. File 3 has the wrong size, so 1, 4 and 6 remain, and the progress stops at
	// 3 of 4 steps.
	loader.setValidFrames({true, false, true, true, false, true});
	LogRecorder log;
	// The scan still reports twelve files, since the wrong size of a later file comes to light
	// only in load().
	ASSERT_EQ(loader.scanDirectory(folder.path()), 12);
	loader.load(0);
	EXPECT_EQ(seeds(set), (std::vector<int>{1, 4, 6}));
	EXPECT_EQ(progress.steps, std::vector<int>{4}) << "the steps count the mask's set entries";
	EXPECT_TRUE(log.contains(3, "CT.ProjectionRawFileLoader",
							 "Could not load image " + (folder / frameName(3)) + ". Incorrect file size"));
	EXPECT_EQ(log.count("CT.ProjectionRawFileLoader"), 2u) << "invalid files are skipped silently";
	EXPECT_EQ(progress.currentSteps, (std::vector<int>{1, 2, 3}));
}

TEST(ProjectionRawFileLoader, CancelKeepsTheFramesReadSoFar)
{
	ScratchFolder folder("raw-cancel");
	writeTwelveFrames(folder);
	for (int k : {1, 4})
	{
		SharedImageSet set;
		ProjectionRawFileLoader loader(set);
		RecordingProgress progress(k);
		loader.setProgress(&progress);
		ASSERT_EQ(loader.scanDirectory(folder.path()), 12);
		loader.load(0);
		EXPECT_EQ(set.size(), k);
	}
}

TEST(ProjectionRawFileLoader, FramesWaitForTheMutex)
{
	ScratchFolder folder("raw-mutex");
	writeTwelveFrames(folder);
	SharedImageSet set;
	ProjectionRawFileLoader loader(set);
	std::mutex mutex;
	loader.setMutex(&mutex);
	ASSERT_EQ(loader.scanDirectory(folder.path()), 12);
	// The lock is taken before the thread starts, so the loader cannot add a frame first. It must
	// be released before join(), or both threads would wait for each other.
	std::unique_lock<std::mutex> held(mutex);
	std::thread loading([&] { loader.load(0); });
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_EQ(set.size(), 0);
	held.unlock();
	loading.join();
	EXPECT_EQ(set.size(), 12);
}

TEST(ProjectionRawFileLoader, ConfiguredFormatAndLaterFiles)
{
	// A caller's single configured format replaces the list; a format index that no longer names a
	// candidate reads as no format.
	SharedImageSet set;
	ProjectionRawFileLoader loader(set);
	loader.setFormat(ImageDescriptor(PixelType::UShort, 4, 3, 1, 1));
	EXPECT_EQ(loader.formats().size(), 1u);
	// Setting a format replaces the candidates but chooses none; the scan below does that, by
	// matching the 4 · 3 · 2 = 24 bytes of a.raw.
	EXPECT_EQ(loader.formatIndex(), -1);
	EXPECT_EQ(loader.format().byteSize(), 0u);

	ScratchFolder folder("raw-configured");
	writeFile(folder / "a.raw", rawFrame(4, 3, 1));
	writeFile(folder / "b.raw", rawFrame(4, 3, 2));
	ASSERT_EQ(loader.scanDirectory(folder.path()), 2);
	EXPECT_EQ(loader.format().width, 4);
	loader.load(0);
	ASSERT_EQ(set.size(), 2);
	EXPECT_EQ(std::memcmp(set.mem(1)->data(), rawFrame(4, 3, 2).data(), 24), 0);
}
