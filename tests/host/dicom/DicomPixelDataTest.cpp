// What the frames of a DICOM file hold once loaded: compressed pixel data decoded frame by frame, and the
// pixel module's meaning (bits stored, MONOCHROME1, rescale) applied; one set per series.

#include "host/dicom/DicomSeriesLoader.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "tests/host/dicom/DicomTestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>

using namespace Ostrelan;
using namespace Ostrelan::Dicom;

// The allocator hooks of the sanitizers' runtime, when the test runs under one.
extern "C" {
// Weak declarations: without a sanitizer runtime the linker leaves them null instead of failing,
// and HeapPeak::available() tests for that.
__attribute__((weak)) int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
																	 void (*free_hook)(const volatile void*));
__attribute__((weak)) size_t __sanitizer_get_allocated_size(const volatile void* p);
}

namespace
{
	const char* const kDicomPixelDataTestSomeClass = "1.2.826.0.1.3680043.9.7777.1";
	const char* const kXrayAngiographic = "1.2.840.10008.5.1.4.1.1.12.1";

	struct Loaded
	{
		std::vector<std::unique_ptr<SharedImageSet>> sets;
		int status = -1;
		std::vector<std::string> errors;

		bool hasError(const std::string& text) const
		{
			// A substring is enough, so the tests do not depend on any other text around the
			// message.
			return std::any_of(errors.begin(), errors.end(),
							   [&](const std::string& e) { return e.find(text) != std::string::npos; });
		}
		std::string allErrors() const { return ::testing::PrintToString(errors); }
	};

	// Runs the loader once and collects status, messages and sets. An empty location is not passed
	// on, so a test names either files or, with an empty file list, a folder to search.
	Loaded loadFiles(const std::vector<std::string>& files, const std::string& location = {})
	{
		DicomSeriesLoader loader;
		loader.setFiles(files);
		if (!location.empty())
			loader.setLocation(location);
		loader.compute();
		Loaded result;
		result.status = loader.status();
		for (const Error& e : loader.errors())
			result.errors.push_back(e.message);
		OwningDataList list = loader.takeOutput();
		// Each call hands over the next set with its ownership, and null ends the loop; the sets
		// stay in the loader's order.
		while (std::unique_ptr<SharedImageSet> set = list.extractFirstImage())
			result.sets.push_back(std::move(set));
		return result;
	}

	/// Every value of every frame of the set, as the images hold them.
	std::vector<double> valuesOf(const SharedImageSet& set)
	{
		std::vector<double> values;
		for (int f = 0; f < set.size(); ++f)
		{
			const MemImage* image = set.mem(f);
			const size_t n = size_t(image->width()) * size_t(image->height()) * size_t(image->slices());
			for (size_t i = 0; i < n; ++i)
				values.push_back(image->valueDouble(i));
		}
		return values;
	}

	/// Values of `bits` bits: a smooth ramp with a little noise, so that the encoders have work to do.
	std::vector<int> imageValues(int rows, int columns, int frames, int bits, bool isSigned, unsigned seed = 1)
	{
		std::vector<int> values;
		// Unsigned arithmetic wraps by definition, so the sequence is well defined and a seed
		// gives the same pixels on each run.
		unsigned state = seed;
		const int range = 1 << bits;
		const int low = isSigned ? -(range / 2) : 0;
		for (int f = 0; f < frames; ++f)
			for (int y = 0; y < rows; ++y)
				for (int x = 0; x < columns; ++x)
				{
					state = state * 1103515245u + 12345u;
					// Takes the upper bits, since the low bits of such a generator repeat quickly.
					// With seed 1 the first state is 1103527590, shifted 16838, noise 3; the first
					// value is 3 when unsigned and -32765 for 16 signed bits.
					const int noise = int((state >> 16) % 7);
					values.push_back(low + (x * 13 + y * 29 + f * 101 + noise) % range);
				}
		return values;
	}

	std::vector<double> asDoubles(const std::vector<int>& values) { return {values.begin(), values.end()}; }

	/// Peak growth of the heap while `work` runs, from the sanitizer runtime's allocator hooks.
	class HeapPeak
	{
	public:
		static bool available() { return __sanitizer_install_malloc_and_free_hooks && __sanitizer_get_allocated_size; }

		// Returns the highest net allocation in bytes during work, counted from zero at the start,
		// or -1 if the hooks cannot be installed, in which case work does not run. The hooks are
		// installed once, by the first call, and stay; s_active decides whether they count. The
		// counters are shared, so measurements must not overlap.
		static int64_t measure(const std::function<void()>& work)
		{
			static const bool installed = __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree) != 0;
			if (!installed)
				return -1;
			s_current = 0;
			s_peak = 0;
			s_active = true;
			work();
			s_active = false;
			return s_peak;
		}

	private:
		static void onMalloc(const volatile void*, size_t size)
		{
			if (!s_active)
				return;
			const int64_t now = s_current.fetch_add(int64_t(size)) + int64_t(size);
			int64_t peak = s_peak.load();
			// Raises the peak unless another thread raised it further. A failed exchange reloads
			// peak: with now 150 and peak 100, a rival's 120 leads to another try, a rival's 180
			// ends the loop.
			while (now > peak && !s_peak.compare_exchange_weak(peak, now))
			{
			}
		}
		// The hook is not told the size, so it asks the runtime. Blocks allocated before the
		// measurement are subtracted too, so s_current can drop below zero and has to be signed.
		static void onFree(const volatile void* p)
		{
			if (s_active && p)
				s_current.fetch_sub(int64_t(__sanitizer_get_allocated_size(p)));
		}

		// Atomic because the hooks run on whichever thread allocates or frees.
		static inline std::atomic<int64_t> s_current{0};
		static inline std::atomic<int64_t> s_peak{0};
		static inline std::atomic<bool> s_active{false};
	};
}

TEST(DicomCompressedPixels, LosslessSyntaxesGiveTheWrittenPixelsExactly)
{
	struct Case
	{
		const char* name;
		E_TransferSyntax syntax;
		int bits, bitsStored;
		bool isSigned;
	};
	const Case cases[] = {
		{"JPEG lossless, 16 bits", EXS_JPEGProcess14SV1, 16, 16, false},
		{"JPEG lossless, 12 of 16 bits", EXS_JPEGProcess14SV1, 16, 12, false},
		{"JPEG lossless, 8 bits", EXS_JPEGProcess14SV1, 8, 8, false},
		{"JPEG-LS lossless, 16 bits", EXS_JPEGLSLossless, 16, 16, false},
		{"JPEG-LS lossless, 12 of 16 bits", EXS_JPEGLSLossless, 16, 12, false},
		{"JPEG-LS lossless, 8 bits", EXS_JPEGLSLossless, 8, 8, false},
		{"RLE, 16 bits signed", EXS_RLELossless, 16, 16, true},
		{"RLE, 8 bits", EXS_RLELossless, 8, 8, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Testing::ScratchFolder folder;
		const int rows = 12, columns = 17, frames = 3;
		const std::vector<int> values = imageValues(rows, columns, frames, c.bitsStored, c.isSigned);
		Testing::TestInstance instance(kDicomPixelDataTestSomeClass);
		instance.setPixels(rows, columns, frames, c.bits, c.isSigned, values);
		// With 12 of 16 bits the high bit is 11, so the values occupy the low bits of each word.
		// Both tags are set before compressing, so the encoder sees the same depth as the reader.
		instance.dataset().putAndInsertUint16(DCM_BitsStored, Uint16(c.bitsStored));
		instance.dataset().putAndInsertUint16(DCM_HighBit, Uint16(c.bitsStored - 1));
		ASSERT_TRUE(instance.compress(c.syntax));
		ASSERT_TRUE(instance.save(folder.file("c.dcm"), c.syntax));
		{
			// Confirms that the file on disk is really in the compressed syntax. An uncompressed
			// file would give the same pixels and hide that no decoder ran.
			DcmFileFormat check;
			ASSERT_TRUE(check.loadFile(folder.file("c.dcm").c_str()).good());
			ASSERT_EQ(check.getDataset()->getOriginalXfer(), c.syntax);
		}

		const Loaded loaded = loadFiles({folder.file("c.dcm")});
		ASSERT_EQ(loaded.status, Algorithm::Success) << loaded.allErrors();
		ASSERT_EQ(loaded.sets.size(), 1u);
		ASSERT_EQ(loaded.sets[0]->size(), frames);
		// The type follows the allocated bits, not the stored ones: 12 of 16 bits still gives
		// 16-bit pixels.
		EXPECT_EQ(loaded.sets[0]->mem(0)->descriptor().pixelType,
				  c.bits == 8 ? PixelType::UByte : (c.isSigned ? PixelType::Short : PixelType::UShort));
		EXPECT_EQ(valuesOf(*loaded.sets[0]), asDoubles(values));
	}
}

TEST(DicomCompressedPixels, JpegBaselineStaysWithinItsQuantisation)
{
	Testing::ScratchFolder folder;
	const int rows = 32, columns = 40, frames = 2;
	// The wave stays between 27 and 227, inside the 8-bit range, so nothing is clipped before the
	// encoder sees it.
	std::vector<int> values;
	for (int f = 0; f < frames; ++f)
		for (int y = 0; y < rows; ++y)
			for (int x = 0; x < columns; ++x)
				values.push_back(int(127.5 + 100.0 * std::sin(0.15 * x + 0.1 * y + f)));
	Testing::TestInstance instance(kDicomPixelDataTestSomeClass);
	instance.setPixels(rows, columns, frames, 8, false, values);
	DJ_RPLossy quality(90);
	ASSERT_TRUE(instance.compress(EXS_JPEGProcess1, &quality));
	ASSERT_TRUE(instance.save(folder.file("baseline.dcm"), EXS_JPEGProcess1));

	const Loaded loaded = loadFiles({folder.file("baseline.dcm")});
	ASSERT_EQ(loaded.status, Algorithm::Success) << loaded.allErrors();
	ASSERT_EQ(loaded.sets.size(), 1u);
	const std::vector<double> got = valuesOf(*loaded.sets[0]);
	ASSERT_EQ(got.size(), values.size());
	double worst = 0.0, sum = 0.0;
	for (size_t i = 0; i < got.size(); ++i)
	{
		worst = std::max(worst, std::abs(got[i] - values[i]));
		sum += std::abs(got[i] - values[i]);
	}
	// Quality 90 on a smooth image: a few grey levels at most, about one on average.
	EXPECT_LE(worst, 8.0);
	// The average is held tighter than the worst pixel: a shift of 3 on all pixels would pass the
	// limit of 8 but fail this one.
	EXPECT_LE(sum / double(got.size()), 2.0);
}

TEST(DicomCompressedPixels, SyntaxesWithoutADecoderAndImplausibleFrameCountsAreRefused)
{
	Testing::ScratchFolder folder;
	// JPEG 2000: DCMTK has no decoder for it.
	Testing::TestInstance j2k(kDicomPixelDataTestSomeClass);
	j2k.setPixels(4, 4, 1, 16, false, std::vector<int>(16, 7));
	j2k.encapsulate(EXS_JPEG2000LosslessOnly, {{0xFF, 0x4F, 0xFF, 0x51, 0, 0}});
	ASSERT_TRUE(j2k.save(folder.file("j2k.dcm"), EXS_JPEG2000LosslessOnly));
	Loaded loaded = loadFiles({folder.file("j2k.dcm")});
	// InvalidInput marks files refused for what they declare; the damaged file further down
	// declares nothing impossible and ends as Failure when its frame is read.
	EXPECT_EQ(loaded.status, Algorithm::InvalidInput);
	EXPECT_TRUE(loaded.sets.empty());
	EXPECT_TRUE(loaded.hasError("transfer syntax JPEG 2000")) << loaded.allErrors();
	EXPECT_TRUE(loaded.hasError("1.2.840.10008.1.2.4.90")) << loaded.allErrors();

	// A compressed file of two frames that declares 2^20: refused before anything is sized by the count.
	Testing::TestInstance many(kDicomPixelDataTestSomeClass);
	many.setPixels(64, 64, 2, 16, false, imageValues(64, 64, 2, 12, false));
	ASSERT_TRUE(many.compress(EXS_JPEGProcess14SV1));
	// Changed after compressing, so the encoder still works on the real 2 frames and the file
	// declares 1048576 with just 2 fragments.
	many.set(DCM_NumberOfFrames, std::to_string(1 << 20));
	ASSERT_TRUE(many.save(folder.file("many.dcm"), EXS_JPEGProcess14SV1));
	loaded = loadFiles({folder.file("many.dcm")});
	EXPECT_EQ(loaded.status, Algorithm::InvalidInput);
	EXPECT_TRUE(loaded.hasError("Number of Frames (1048576) exceeds the 2 fragments")) << loaded.allErrors();

	// Damaged compressed data: the frame cannot be decoded, and no set is handed out.
	Testing::TestInstance damaged(kDicomPixelDataTestSomeClass);
	damaged.setPixels(8, 8, 1, 16, false, std::vector<int>(64, 1));
	damaged.encapsulate(EXS_JPEGProcess14SV1, {{0xFF, 0xD8, 0xFF, 0xC3, 0x00, 0x02, 0x01, 0x02}});
	ASSERT_TRUE(damaged.save(folder.file("damaged.dcm"), EXS_JPEGProcess14SV1));
	loaded = loadFiles({folder.file("damaged.dcm")});
	EXPECT_EQ(loaded.status, Algorithm::Failure);
	EXPECT_TRUE(loaded.sets.empty());
	EXPECT_TRUE(loaded.hasError("Pixel Data of frame 0 cannot be read")) << loaded.allErrors();
}

// A frame may span several fragments: each frame starts at a fragment that opens a JPEG stream.
TEST(DicomCompressedPixels, FramesSpanningSeveralFragmentsAreFound)
{
	Testing::ScratchFolder folder;
	const int rows = 16, columns = 16, frames = 3;
	const std::vector<int> values = imageValues(rows, columns, frames, 16, false);
	Testing::TestInstance whole(kDicomPixelDataTestSomeClass);
	whole.setPixels(rows, columns, frames, 16, false, values);
	ASSERT_TRUE(whole.compress(EXS_JPEGProcess14SV1));
	const std::vector<std::vector<uint8_t>> perFrame = whole.fragments();
	ASSERT_EQ(perFrame.size(), size_t(frames));

	std::vector<std::vector<uint8_t>> split;
	for (const std::vector<uint8_t>& fragment : perFrame)
	{
		// Dividing by 4 and doubling gives an even length, as DICOM requires for fragments: 102
		// bytes become 50 and 52, where plain halving would give 51 and 51.
		const size_t half = fragment.size() / 4 * 2;
		split.emplace_back(fragment.begin(), fragment.begin() + std::ptrdiff_t(half));
		split.emplace_back(fragment.begin() + std::ptrdiff_t(half), fragment.end());
	}
	Testing::TestInstance spanning(kDicomPixelDataTestSomeClass);
	spanning.setPixels(rows, columns, frames, 16, false, values);
	spanning.encapsulate(EXS_JPEGProcess14SV1, split);
	ASSERT_TRUE(spanning.save(folder.file("spanning.dcm"), EXS_JPEGProcess14SV1));
	Loaded loaded = loadFiles({folder.file("spanning.dcm")});
	ASSERT_EQ(loaded.status, Algorithm::Success) << loaded.allErrors();
	ASSERT_EQ(loaded.sets.size(), 1u);
	EXPECT_EQ(valuesOf(*loaded.sets[0]), asDoubles(values));

	// Two frames declared, three streams among the fragments: which fragments belong together is unknown.
	spanning.set(DCM_NumberOfFrames, "2");
	// Six fragments would divide by two as numbers, three each, but the streams start at fragments
	// 0, 2 and 4, so no split into two frames matches them.
	ASSERT_TRUE(spanning.save(folder.file("unclear.dcm"), EXS_JPEGProcess14SV1));
	loaded = loadFiles({folder.file("unclear.dcm")});
	EXPECT_EQ(loaded.status, Algorithm::InvalidInput);
	EXPECT_TRUE(loaded.hasError("The 6 fragments of the compressed Pixel Data do not divide into 2 frames")) << loaded.allErrors();
}

// A run of 64 frames is decoded one frame at a time: the heap never holds much more than the frames
// handed out (the decoded frames plus the compressed data), never a decoded copy of the whole run beside
// them.
TEST(DicomCompressedPixels, AMultiFrameRunIsDecodedFrameByFrame)
{
	// Without the hooks there is nothing to measure, and calling the null function would crash, so
	// the test ends here as skipped.
	if (!HeapPeak::available())
		GTEST_SKIP() << "the heap is measured through the sanitizer runtime's allocator hooks";
	Testing::ScratchFolder folder;
	const int rows = 256, columns = 256, frames = 64;
	std::vector<int> values;
	values.reserve(size_t(rows) * columns * frames);
	for (int f = 0; f < frames; ++f)
		for (int y = 0; y < rows; ++y)
			for (int x = 0; x < columns; ++x)
				values.push_back((x + 2 * y + 5 * f) % 4096);
	Testing::TestInstance run(kXrayAngiographic);
	run.setPixels(rows, columns, frames, 16, false, values);
	run.dataset().putAndInsertUint16(DCM_BitsStored, 12);
	run.dataset().putAndInsertUint16(DCM_HighBit, 11);
	ASSERT_TRUE(run.compress(EXS_JPEGProcess14SV1));
	ASSERT_TRUE(run.save(folder.file("run.dcm"), EXS_JPEGProcess14SV1));

	// Two bytes for each pixel: 256 x 256 x 64 x 2 = 8388608 bytes for the loaded frames alone.
	const int64_t decoded = int64_t(rows) * columns * frames * 2;
	Loaded loaded;
	// The file is written and the test's own pixels are allocated before this, so the peak covers
	// loading alone. The result lives outside the lambda to be checked afterwards.
	const int64_t peak = HeapPeak::measure([&] { loaded = loadFiles({folder.file("run.dcm")}); });
	RecordProperty("peakHeapBytes", std::to_string(peak));
	RecordProperty("decodedBytes", std::to_string(decoded));
	RecordProperty("fileBytes", std::to_string(std::filesystem::file_size(folder.file("run.dcm"))));
	ASSERT_EQ(loaded.status, Algorithm::Success) << loaded.allErrors();
	ASSERT_EQ(loaded.sets.size(), 1u);
	ASSERT_EQ(loaded.sets[0]->size(), frames);
	// The frames handed out already take 8388608 bytes. A second decoded copy would bring the peak
	// to at least 16777216, which this strict limit rejects; the compressed data has to fit in
	// between.
	EXPECT_LT(peak, 2 * decoded) << "peak heap " << peak << " bytes, file "
								 << std::filesystem::file_size(folder.file("run.dcm")) << " bytes";
	EXPECT_EQ(valuesOf(*loaded.sets[0]), asDoubles(values));
}

// Each row stores raw words, lets write change the pixel tags, and compares type and values after
// loading. The expected type shows whether the results still fit the stored type or needed another
// one.
TEST(DicomPixelMeaning, StoredValuesBecomeWhatTheyMean)
{
	struct Case
	{
		const char* name;
		int bits;
		bool isSigned;
		std::vector<int> stored;
		std::function<void(DcmDataset&)> write;
		PixelType type;
		std::vector<double> expected;
		const char* error = nullptr; // recorded, yet the file loads
	};
	const Case cases[] = {
		{"CT slice, intercept -1024, slope 1: water 0, air -1000", 16, false, {1024, 24, 0, 4095},
		 [](DcmDataset& d) {
			 // The result is the stored value times slope plus intercept: 24 - 1024 = -1000 and
			 // 4095 - 1024 = 3071. Negative results need a signed type although the stored words
			 // are unsigned.
			 d.putAndInsertUint16(DCM_BitsStored, 12);
			 d.putAndInsertUint16(DCM_HighBit, 11);
			 d.putAndInsertString(DCM_RescaleIntercept, "-1024");
			 d.putAndInsertString(DCM_RescaleSlope, "1");
		 },
		 PixelType::Short, {0, -1000, -1024, 3071}},
		{"MONOCHROME1, 8 bits", 8, false, {0, 10, 255, 128},
		 [](DcmDataset& d) { d.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME1"); }, PixelType::UByte,
		 {255, 245, 0, 127}},
		{"MONOCHROME1, 12 of 16 bits", 16, false, {0, 100, 4095, 2048},
		 [](DcmDataset& d) {
			 // MONOCHROME1 shows the lowest value as white, so values are turned around within the
			 // stored bits: 4095 - 100 = 3995. Using the 16 allocated bits would give 65435.
			 d.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME1");
			 d.putAndInsertUint16(DCM_BitsStored, 12);
			 d.putAndInsertUint16(DCM_HighBit, 11);
		 },
		 PixelType::UShort, {4095, 3995, 0, 2047}},
		{"12 of 16 bits with other bits above the high bit", 16, false, {0xF123, 0x1FFF, 0x0800, 0xA000},
		 [](DcmDataset& d) {
			 // The four bits above bit 11 are not part of the pixel and must be masked off: 0xF123
			 // becomes 0x123 and 0xA000 becomes 0.
			 d.putAndInsertUint16(DCM_BitsStored, 12);
			 d.putAndInsertUint16(DCM_HighBit, 11);
		 },
		 PixelType::UShort, {0x123, 0xFFF, 0x800, 0}},
		{"12 of 16 bits signed, sign-extended", 16, true, {0xF800, 0x07FF, 0xAFFF, 0x1001},
		 [](DcmDataset& d) {
			 // Bit 11 is the sign. After masking, 0xF800 is 0x800, which stands for 2048 - 4096 =
			 // -2048, and 0xAFFF is 0xFFF, which is -1. The upper four bits do not decide the
			 // sign: 0x1001 is 1.
			 d.putAndInsertUint16(DCM_BitsStored, 12);
			 d.putAndInsertUint16(DCM_HighBit, 11);
		 },
		 PixelType::Short, {-2048, 2047, -1, 1}},
		{"12 bits ending at bit 15", 16, false, {0x1230, 0xFFFF, 0x000F, 0x8000},
		 [](DcmDataset& d) {
			 // With the high bit at 15 the pixel sits in the upper 12 bits, so it is shifted down
			 // by 15 + 1 - 12 = 4: 0x1230 becomes 0x123, and 0x000F holds no pixel bits.
			 d.putAndInsertUint16(DCM_BitsStored, 12);
			 d.putAndInsertUint16(DCM_HighBit, 15);
		 },
		 PixelType::UShort, {0x123, 0xFFF, 0, 0x800}},
		{"slope 0.5, intercept -10: float", 16, false, {0, 3, 100, 65535},
		 [](DcmDataset& d) {
			 // 3 times 0.5 minus 10 is -8.5, which no integer type holds, so the frame becomes
			 // float.
			 d.putAndInsertString(DCM_RescaleIntercept, "-10");
			 d.putAndInsertString(DCM_RescaleSlope, "0.5");
		 },
		 PixelType::Float, {-10, -8.5, 40, 32757.5}},
		{"slope 2 on 8 bits: wider integers", 8, false, {0, 100, 255, 1},
		 [](DcmDataset& d) { d.putAndInsertString(DCM_RescaleSlope, "2"); }, PixelType::UShort, {0, 200, 510, 2}},
		{"slope 0: not applied, recorded", 16, false, {5, 6, 7, 8},
		 [](DcmDataset& d) {
			 // A slope of 0 would turn each pixel into the intercept. The whole rescale is
			 // dropped, the intercept too, so 5 stays 5 and does not become -1019.
			 d.putAndInsertString(DCM_RescaleSlope, "0");
			 d.putAndInsertString(DCM_RescaleIntercept, "-1024");
		 },
		 PixelType::UShort, {5, 6, 7, 8}, "Rescale Slope cannot be applied: 0"},
		{"empty rescale values: none applied", 16, false, {5, 6, 7, 8},
		 [](DcmDataset& d) {
			 // Empty values count as not given, so unlike the slope of 0 they leave no message.
			 d.putAndInsertString(DCM_RescaleSlope, "");
			 d.putAndInsertString(DCM_RescaleIntercept, "");
		 },
		 PixelType::UShort, {5, 6, 7, 8}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Testing::ScratchFolder folder;
		Testing::TestInstance instance(kDicomPixelDataTestSomeClass);
		instance.setPixels(2, 2, 1, c.bits, c.isSigned, c.stored);
		c.write(instance.dataset());
		ASSERT_TRUE(instance.save(folder.file("p.dcm")));
		const Loaded loaded = loadFiles({folder.file("p.dcm")});
		ASSERT_EQ(loaded.status, Algorithm::Success) << loaded.allErrors();
		ASSERT_EQ(loaded.sets.size(), 1u);
		EXPECT_EQ(loaded.sets[0]->mem(0)->descriptor().pixelType, c.type);
		EXPECT_EQ(valuesOf(*loaded.sets[0]), c.expected);
		if (c.error)
			EXPECT_TRUE(loaded.hasError(c.error)) << loaded.allErrors();
		else
			EXPECT_TRUE(loaded.errors.empty()) << loaded.allErrors();
	}
}

TEST(DicomPixelMeaning, ColourAndObjectsWithoutPixelsAreRefusedSayingWhy)
{
	struct Case
	{
		const char* name;
		std::function<void(Testing::TestInstance&)> write;
		const char* error;
	};
	const Case cases[] = {
		{"palette colour",
		 [](Testing::TestInstance& t) {
			 t.setPixels(2, 2, 1, 8, false, {0, 1, 2, 3}).set(DCM_PhotometricInterpretation, "PALETTE COLOR");
		 },
		 "Palette colour images are not supported (Photometric Interpretation PALETTE COLOR)"},
		{"RGB",
		 [](Testing::TestInstance& t) {
			 // Three samples for each of the 2 x 2 pixels make 12 values.
			 t.setPixels(2, 2, 1, 8, false, std::vector<int>(12, 9)).set(DCM_PhotometricInterpretation, "RGB");
			 t.dataset().putAndInsertUint16(DCM_SamplesPerPixel, 3);
		 },
		 "Colour images are not supported (Photometric Interpretation RGB)"},
		{"YBR_FULL_422",
		 [](Testing::TestInstance& t) {
			 // Two neighbouring pixels share their colour samples, so 4 brightness and 4 colour
			 // values make 8, although the tag still says 3 samples per pixel.
			 t.setPixels(2, 2, 1, 8, false, std::vector<int>(8, 9)).set(DCM_PhotometricInterpretation, "YBR_FULL_422");
			 t.dataset().putAndInsertUint16(DCM_SamplesPerPixel, 3);
		 },
		 "Colour images are not supported (Photometric Interpretation YBR_FULL_422)"},
		{"structured report", [](Testing::TestInstance& t) { t.set(DCM_Modality, "SR").set(DCM_ValueType, "CONTAINER"); },
		 "The DICOM object holds no image pixel data"},
		{"RT plan", [](Testing::TestInstance& t) { t.set(DCM_Modality, "RTPLAN").set(DCM_RTPlanLabel, "plan"); },
		 "The DICOM object holds no image pixel data"},
		{"DICOMDIR",
		 [](Testing::TestInstance& t) {
			 t.set(DCM_SOPClassUID, UID_MediaStorageDirectoryStorage).set(DCM_FileSetID, "SET");
			 t.appendItem(DCM_DirectoryRecordSequence)->putAndInsertString(DCM_DirectoryRecordType, "PATIENT");
		 },
		 "The DICOM object holds no image pixel data"},
		{"bits stored above bits allocated",
		 [](Testing::TestInstance& t) {
			 // 12 stored bits cannot lie in 8 allocated ones, so masking and shifting would have
			 // no meaning.
			 t.setPixels(2, 2, 1, 8, false, {0, 1, 2, 3}).dataset().putAndInsertUint16(DCM_BitsStored, 12);
		 },
		 "Bits Stored does not fit Bits Allocated"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Testing::ScratchFolder folder;
		Testing::TestInstance instance(kDicomPixelDataTestSomeClass);
		c.write(instance);
		ASSERT_TRUE(instance.save(folder.file("r.dcm")));
		const Loaded loaded = loadFiles({folder.file("r.dcm")});
		EXPECT_EQ(loaded.status, Algorithm::InvalidInput);
		EXPECT_TRUE(loaded.sets.empty());
		EXPECT_TRUE(loaded.hasError(c.error)) << loaded.allErrors();
		// Objects without pixels lack Rows and Columns as well. The message must name the cause,
		// not this consequence.
		EXPECT_FALSE(loaded.hasError("Rows and Columns are missing")) << loaded.allErrors();
	}
}

// Files of one folder are sorted into sets by series, frame size and pixel type. Sets come in the
// order their first file appears, and frames keep the file order: with a1 and a3 in one series and
// a2 and a4 in another, the sets hold 1, 2 and 10, 20.
TEST(DicomSeriesGrouping, EverySeriesAndFrameLayoutGetsASetOfItsOwn)
{
	struct File
	{
		const char* name;
		const char* series; // null: no Series Instance UID
		int size;
		int bits;
		int value;
	};
	struct Case
	{
		const char* name;
		std::vector<File> files;
		std::vector<std::vector<int>> sets; // the values of each set's frames, in order
	};
	const Case cases[] = {
		{"two series interleaved by name",
		 {{"a1", "1.2.3.1", 2, 16, 1}, {"a2", "1.2.3.2", 2, 16, 10}, {"a3", "1.2.3.1", 2, 16, 2}, {"a4", "1.2.3.2", 2, 16, 20}},
		 {{1, 2}, {10, 20}}},
		{"one series, two frame sizes", {{"a1", "1.2.3.1", 2, 16, 1}, {"a2", "1.2.3.1", 3, 16, 2}, {"a3", "1.2.3.1", 2, 16, 3}},
		 {{1, 3}, {2}}},
		{"one series, two pixel types", {{"a1", "1.2.3.1", 2, 16, 1}, {"a2", "1.2.3.1", 2, 8, 2}}, {{1}, {2}}},
		{"one series", {{"a1", "1.2.3.1", 2, 16, 1}, {"a2", "1.2.3.1", 2, 16, 2}}, {{1, 2}}},
		{"no series UIDs", {{"a1", nullptr, 2, 16, 1}, {"a2", nullptr, 2, 16, 2}}, {{1, 2}}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Testing::ScratchFolder folder;
		for (const File& f : c.files)
		{
			Testing::TestInstance instance(kDicomPixelDataTestSomeClass);
			// Each pixel gets the file's value, so reading pixel 0 later tells which file a frame
			// came from.
			instance.setPixels(f.size, f.size, 1, f.bits, false, std::vector<int>(size_t(f.size * f.size), f.value));
			if (f.series)
				instance.set(DCM_SeriesInstanceUID, f.series);
			ASSERT_TRUE(instance.save(folder.file(std::string(f.name) + ".dcm")));
		}
		const Loaded loaded = loadFiles({}, folder.path());
		ASSERT_EQ(loaded.status, Algorithm::Success) << loaded.allErrors();
		ASSERT_EQ(loaded.sets.size(), c.sets.size());
		for (size_t s = 0; s < c.sets.size(); ++s)
		{
			ASSERT_EQ(loaded.sets[s]->size(), int(c.sets[s].size())) << "set " << s;
			for (int f = 0; f < loaded.sets[s]->size(); ++f)
			{
				EXPECT_EQ(loaded.sets[s]->mem(f)->valueDouble(0), c.sets[s][size_t(f)]) << "set " << s << " frame " << f;
				EXPECT_EQ(loaded.sets[s]->mem(f)->descriptor().pixelType, loaded.sets[s]->mem(0)->descriptor().pixelType);
				EXPECT_EQ(loaded.sets[s]->mem(f)->width(), loaded.sets[s]->mem(0)->width());
			}
		}
	}
}
