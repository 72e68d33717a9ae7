/*
 * Runs raw 16-bit projections through the pre-processing and checks the converted pixels, the
 * metadata of the set and the log lines. A run is bound to a SharedImageSet, may be given
 * calibration maps and a preset depth, is started with init(), fed frame by frame on a pool or on
 * the calling thread, and closed with process(), whose result tells whether the run succeeded.
 * Without a preset range the extremes come from the data. Expected pixels are worked out here by
 * plain formulas or taken from a second run that takes another path.
 */
#include "ct/Legacy/ProjectionPreProcessing.h"
#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/ImageProcessing.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace ProjectionPreProcessingTest
{
	namespace
	{
		constexpr const char* kProjectionPreProcessingTestCategory = "CT.ProjectionPreProcessing";

		// The copy has no bounds check, so values may hold at most w · h entries, laid out row by
		// row.
		std::unique_ptr<TypedImage<uint16_t>> frameOf(int w, int h, const std::vector<uint16_t>& values)
		{
			auto f = TypedImage<uint16_t>::create(w, h);
			std::copy(values.begin(), values.end(), f->pointer());
			return f;
		}

		// An image that is not 16-bit gives an empty vector, so a comparison with expected pixels
		// fails instead of reading through a null pointer.
		std::vector<uint16_t> pixels(const SharedImageSet& set, int k)
		{
			const auto* f = dynamic_cast<const TypedImage<uint16_t>*>(set.mem(k));
			return f ? std::vector<uint16_t>(f->pointer(), f->pointer() + f->size()) : std::vector<uint16_t>{};
		}

		double globalScaling(SharedImageSet& set) { return ConeBeamMetadata::get(set).p_globalScaling.value(); }

		size_t countRecords(const LogRecorder& log, const std::string& text)
		{
			const auto records = log.records();
			return size_t(std::count_if(records.begin(), records.end(), [&](const Log::Record& r) { return r.text.find(text) != std::string::npos; }));
		}

		/// A small acquisition: 40 frames of 32 × 24 with an offset map, three gain levels and a few
		/// defective pixels. The border that cropping removes holds mid-range values, and frame 0 holds the
		/// extremes inside the kept box, so cropping does not change the data-derived range.
		struct Acquisition
		{
			static constexpr int w = 32, h = 24, frames = 40;
			// Pixels to remove at the left, right, top and bottom. On 32 × 24 this keeps x from 3
			// to 29 and y from 1 to 19, a box of 27 × 19.
			inline static const Eigen::Vector4i crop{3, 2, 1, 4};
			std::unique_ptr<TypedImage<float>> offset = TypedImage<float>::create(w, h);
			std::vector<std::unique_ptr<TypedImage<float>>> gains;
			std::unique_ptr<TypedImage<uint8_t>> defect = TypedImage<uint8_t>::create(w, h);

			Acquisition()
			{
				const float levels[3] = {12000.f, 2000.f, 6000.f}; // out of order: the object sorts them
				for (float level : levels)
				{
					auto g = TypedImage<float>::create(w, h);
					// The remainder minus 2 runs from −2 to 2, so the pixels differ by up to 2 %
					// around the level: i = 0 gives 0.98, i = 1 gives 1.00 and i = 2 gives 1.02
					// times the level. A flat map would not show whether the gain is applied per
					// pixel.
					for (int i = 0; i < w * h; ++i)
						(*g)[i] = level * (1.f + 0.01f * float((i * 7) % 5 - 2));
					gains.push_back(std::move(g));
				}
				// Offsets run from 100 to 106. Defects sit at i = 5, 102, 199 and so on up to 684,
				// eight in all; the first lies in row 0, which cropping removes, and 102 (x = 6, y
				// = 3) lies inside the kept box.
				for (int i = 0; i < w * h; ++i)
				{
					(*offset)[i] = float(100 + i % 7);
					(*defect)[i] = i % 97 == 5 ? 1 : 0;
				}
			}

			// Depends on k alone, so the threaded run, the one-by-one run and the raw comparison
			// can each build identical frames independently.
			std::unique_ptr<TypedImage<uint16_t>> frame(int k) const
			{
				auto f = TypedImage<uint16_t>::create(w, h);
				for (int y = 0; y < h; ++y)
					for (int x = 0; x < w; ++x)
					{
						const bool kept = x >= crop[0] && x < w - crop[1] && y >= crop[2] && y < h - crop[3];
						// Kept pixels fall in 1000 to 13999 and change with position and frame.
						// For k = 1 at x = 3, y = 1, i is 35 and the value is 1000 + (4585 + 977)
						// % 13000 = 6562.
						const int i = x + y * w;
						f->at(x, y) = kept ? uint16_t(1000 + (i * 131 + k * 977) % 13000) : uint16_t(5000);
					}
				if (k == 0)
				{
					// Both values lie outside 1000 to 13999 and so set the extremes of the raw
					// data. The offset at the first pixel (i = 330) is 101, so 200 is still
					// positive once it is subtracted; neither pixel is marked defective.
					f->at(10, 10) = 200;
					f->at(11, 10) = 16000;
				}
				return f;
			}

			// Has to run before init(), which fixes the conversion from these settings. The maps
			// are passed as plain pointers and stay owned by the Acquisition.
			void setUp(ProjectionPreProcessing& pp, bool preset, bool cropped) const
			{
				pp.setMask(defect.get());
				pp.setOffsetMap(offset.get());
				pp.setGainMaps({gains[0].get(), gains[1].get(), gains[2].get()});
				// Without a preset depth the run has to find its value range in the frames
				// themselves.
				if (preset)
					pp.setInputDepth(14);
				if (cropped)
					pp.setCropping(crop);
			}
		};

		/// The loader stand-in: appends the frames on its own thread while holding the object's mutex and
		/// schedules each one once it is in.
		std::unique_ptr<SharedImageSet> runThreaded(const Acquisition& a, bool preset, bool cropped)
		{
			auto set = CT::Utils::makeConeBeamData();
			ProjectionPreProcessing pp(*set);
			a.setUp(pp, preset, cropped);
			// The pool has to exist before the loader starts, because scheduling a frame without
			// one does nothing.
			pp.init(a.frames, true);
			std::thread loader([&]() {
				for (int k = 0; k < a.frames; ++k)
				{
					{
						// Pool threads may be reading the set while it grows, so add() needs the
						// mutex. The inner block ends the lock before scheduleFrame(), so the
						// frame is handed over without holding it.
						std::lock_guard<std::mutex> lock(*pp.mutex());
						set->add(std::unique_ptr<MemImage>(a.frame(k)));
					}
					pp.scheduleFrame(k);
				}
			});
			// All frames must be in the set and scheduled before process() closes the run; a later
			// scheduleFrame() throws, as checked below.
			loader.join();
			EXPECT_TRUE(pp.process(nullptr));
			EXPECT_THROW(pp.scheduleFrame(0), std::runtime_error); // the pool is joined
			return set;
		}

		/// The same frames, all in the set first, processed one by one on this thread.
		std::unique_ptr<SharedImageSet> runOneByOne(const Acquisition& a, bool preset, bool cropped)
		{
			auto set = CT::Utils::makeConeBeamData();
			for (int k = 0; k < a.frames; ++k)
				set->add(std::unique_ptr<MemImage>(a.frame(k)));
			ProjectionPreProcessing pp(*set);
			a.setUp(pp, preset, cropped);
			// false asks for no pool, so the conversion happens inside processFrame() on this
			// thread and gives a reference free of timing effects.
			pp.init(a.frames, false);
			for (int k = 0; k < a.frames; ++k)
				pp.processFrame(k);
			EXPECT_TRUE(pp.process(nullptr));
			return set;
		}

		// Computes the expected crop from full-size pixels stored row by row. With the crop of
		// Acquisition and w = 32, the first pixel taken is index 3 + 1 · 32 = 35.
		std::vector<uint16_t> cropped(const std::vector<uint16_t>& full, int w, int h, const Eigen::Vector4i& c)
		{
			std::vector<uint16_t> out;
			for (int y = c[2]; y < h - c[3]; ++y)
				for (int x = c[0]; x < w - c[1]; ++x)
					out.push_back(full[size_t(x + y * w)]);
			return out;
		}
	}

	TEST(ProjectionPreProcessing, ThreadedRunMatchesOneByOneAndCropsAfterFullSizeCorrection)
	{
		const Acquisition a;
		struct Case
		{
			bool preset;
			bool cropped;
		};
		// Covers preset and data-derived ranges, each with and without cropping, as both choices
		// affect when and on which pixels a frame can be converted.
		for (const Case c : {Case{true, false}, Case{true, true}, Case{false, false}, Case{false, true}})
		{
			SCOPED_TRACE(std::string(c.preset ? "preset" : "data-derived") + (c.cropped ? ", cropped" : ""));
			LogRecorder log;
			const auto threaded = runThreaded(a, c.preset, c.cropped);
			// Counted before the two reference runs, because the recorder stays active and would
			// pick up their lines as well.
			EXPECT_EQ(countRecords(log, "Closed "), 1u);
			const auto reference = runOneByOne(a, c.preset, c.cropped);
			// Same range mode but no cropping: the source for the expected crop further down.
			const auto full = runOneByOne(a, c.preset, false);
			// Stops the test on a wrong count, so the loop does not ask for frames that are not
			// there.
			ASSERT_EQ(threaded->size(), a.frames);
			for (int k = 0; k < a.frames; ++k)
			{
				const auto got = pixels(*threaded, k);
				ASSERT_EQ(got, pixels(*reference, k)) << "frame " << k;
				if (c.cropped)
				{
					// The crop takes 3 + 2 columns and 1 + 4 rows, which happens to be 5 in both
					// directions.
					ASSERT_EQ(threaded->mem(k)->width(), a.w - 5);
					ASSERT_EQ(threaded->mem(k)->height(), a.h - 5);
					// Equality with the cropped full-size result shows that the corrections saw
					// the whole frame. Cropping first would shift the pixels against the offset,
					// gain and defect maps, which have the full 32 × 24 size.
					ASSERT_EQ(got, cropped(pixels(*full, k), a.w, a.h, a.crop)) << "frame " << k;
				}
			}
			// The frames were converted, not left raw.
			const auto frame1 = a.frame(1);
			// Guards against a run in which both paths leave the data alone, since the comparisons
			// above would then still hold.
			const std::vector<uint16_t> raw1(frame1->pointer(), frame1->pointer() + frame1->size());
			EXPECT_NE(pixels(*threaded, 1), c.cropped ? cropped(raw1, a.w, a.h, a.crop) : raw1);
		}
	}

	TEST(ProjectionPreProcessing, InitWithKnownDepth)
	{
		auto set = CT::Utils::makeConeBeamData();
		set->add(std::unique_ptr<MemImage>(frameOf(2, 1, {4096, 16383})));
		ProjectionPreProcessing pp(*set);
		pp.setInputDepth(14);
		LogRecorder log;
		pp.init(1, true);
		// 14 bits give an air value of 2^14 − 1 = 16383, and ln 16383 is about 9.704.
		EXPECT_TRUE(log.contains(2, kProjectionPreProcessingTestCategory, "Relative scale of log values 9.704"));
		// hardware_concurrency() may return 0 when the number is unknown; at least one thread is
		// expected then.
		const std::string threads = "Using " + std::to_string(std::max(1u, std::thread::hardware_concurrency())) + " threads for pre-processing.";
		EXPECT_TRUE(log.contains(2, kProjectionPreProcessingTestCategory, threads));
		// About 2.911, the factor 0.3 times the logarithmic range from 16383 down to 1.
		const double expected = 0.3 * std::log(16383.0);
		EXPECT_NEAR(globalScaling(*set), expected, 1e-12);
		// A second init scales relative to the value before the first one.
		pp.init(1, true);
		EXPECT_NEAR(globalScaling(*set), expected, 1e-12);

		// Air value 16383 and minimum raised to 1: 4096 → 65535 · ln(16383 / 4096) / ln 16383.
		pp.scheduleFrame(0);
		EXPECT_TRUE(pp.process(nullptr));
		// The formula gives about 9361.8, which is cut to 9361 and not rounded. The air value
		// itself has ln 1 = 0 and becomes 0.
		EXPECT_EQ(pixels(*set, 0), (std::vector<uint16_t>{9361, 0}));
		EXPECT_NEAR(globalScaling(*set), expected, 1e-12);
	}

	TEST(ProjectionPreProcessing, InitInIntensityModeWithAirValue)
	{
		struct Case
		{
			bool withGains;
			double scale;
			const char* line;
		};
		auto gain = TypedImage<float>::create(2, 1);
		gain->fill(1000.f);
		// Without gain maps the factor is the whole number 16. With them the values are no longer
		// integers anyway, and the exact 65535 / 4095, about 16.004, is used so that the air value
		// reaches full scale.
		for (const Case c : {Case{false, 16.0, "Integer scaling with factor 16"}, Case{true, 65535.0 / 4095.0, "Floating-point scaling with factor 16.0"}})
		{
			SCOPED_TRACE(c.withGains ? "gain maps" : "no gain maps");
			auto set = CT::Utils::makeConeBeamData();
			ProjectionPreProcessing pp(*set);
			pp.setOrigVal(true);
			pp.setAirValue(4095);
			if (c.withGains)
				pp.setGainMaps({gain.get()});
			LogRecorder log;
			pp.init(1, false);
			// The share of full scale that the air value reaches: 16 · 4095 = 65520 gives about
			// 0.9998, the floating-point factor gives 1.
			const double maxTex = c.scale * 4095.0 / 65535.0;
			EXPECT_NEAR(pp.getMaxTexVal(), maxTex, 1e-12);
			EXPECT_NEAR(ConeBeamMetadata::get(*set).i0(), c.scale * 4095.0, 1e-9) << "the air value in the frames' counts";
			EXPECT_TRUE(log.contains(2, kProjectionPreProcessingTestCategory, c.line));
			EXPECT_TRUE(log.contains(2, kProjectionPreProcessingTestCategory, "Maximum texture value"));
		}
	}

	TEST(ProjectionPreProcessing, ProcessWithoutInitMeasuresThenConverts)
	{
		// Data-derived logarithmic run against a plain reference: A = overall maximum, m = overall minimum.
		auto set = CT::Utils::makeConeBeamData();
		// The third frame is constant and has no range of its own. It can be converted only
		// because the extremes are taken over all frames, not per frame.
		const std::vector<std::vector<uint16_t>> raw{{50, 400, 1200, 3000}, {75, 20, 900, 2500}, {1000, 1000, 1000, 1000}};
		for (const auto& r : raw)
			set->add(std::unique_ptr<MemImage>(frameOf(2, 2, r)));
		ProjectionPreProcessing pp(*set);
		LogRecorder log;
		ASSERT_TRUE(pp.process(nullptr));
		// Maps 3000 to 0 and 20 to full scale, with ln 150 as the range between them. The limit in
		// the loop keeps a rounding error at the lowest value from passing 65535 and wrapping in
		// the 16-bit cast.
		const double air = 3000.0, lowest = 20.0, scale = 65535.0 / std::log(air / lowest);
		for (size_t k = 0; k < raw.size(); ++k)
			for (size_t i = 0; i < 4; ++i)
				EXPECT_EQ(pixels(*set, int(k))[i], uint16_t(std::min(65535.0, scale * std::log(air / raw[k][i])))) << k << "," << i;
		// Frames are numbered from 1 in this line: the lowest value 20 is in the set's frame 1.
		// The error for a failed frame counts from 0 instead.
		EXPECT_TRUE(log.contains(2, kProjectionPreProcessingTestCategory, "Value range of the projections over all frames: lowest 20 (frame 2), highest 3000 (frame 1)"));
		EXPECT_TRUE(log.contains(2, kProjectionPreProcessingTestCategory, "Computation time "));
		EXPECT_TRUE(log.contains(2, kProjectionPreProcessingTestCategory, "Processing time "));
		EXPECT_FALSE(log.contains("Zero intensity"));

		Properties written;
		// The measured minimum becomes part of the configuration, although nobody set it.
		pp.configuration(&written);
		double minValue = 0;
		EXPECT_TRUE(written.param("minValue", minValue));
		EXPECT_EQ(minValue, 20.0);
	}

	TEST(ProjectionPreProcessing, ZeroIntensityShiftsTheDataDerivedRange)
	{
		{
			auto set = CT::Utils::makeConeBeamData();
			set->add(std::unique_ptr<MemImage>(frameOf(2, 1, {0, 99})));
			ProjectionPreProcessing pp(*set);
			LogRecorder log;
			ASSERT_TRUE(pp.process(nullptr));
			EXPECT_TRUE(log.contains(2, kProjectionPreProcessingTestCategory, "Warning: Zero intensity present, shifting values!"));
			// A = 100, m = 1, every value + 1: 0 → the full scale, 99 → 0.
			const double scale = 65535.0 / std::log(100.0);
			EXPECT_EQ(pixels(*set, 0), (std::vector<uint16_t>{uint16_t(std::min(65535.0, scale * std::log(100.0))), 0}));
		}
		{
			// A gain factor of 0.5 at pixel 0 makes the corrected minimum 0.5: no shift.
			auto set = CT::Utils::makeConeBeamData();
			set->add(std::unique_ptr<MemImage>(frameOf(2, 2, {1, 100, 200, 300})));
			// Used without a fill: the expected figures rest on a new image starting at zero.
			auto offset = TypedImage<float>::create(2, 2);
			// Only a source of numbers: frameOf() makes 16-bit images, while a gain map is float,
			// so the values are copied over below.
			auto gain = frameOf(2, 2, {8, 4, 4, 4});
			auto gainMap = TypedImage<float>::create(2, 2);
			for (int i = 0; i < 4; ++i)
				(*gainMap)[i] = (*gain)[i];
			(*gainMap)[3] = 0.f; // mean 4; pixel 3 has no gain information and keeps its value
			ProjectionPreProcessing pp(*set);
			pp.setOffsetMap(offset.get());
			pp.setGainMaps({gainMap.get()});
			LogRecorder log;
			ASSERT_TRUE(pp.process(nullptr));
			// The zero counts in the mean, (8 + 4 + 4 + 0) / 4 = 4, so pixel 0 gets 4 / 8 and 1
			// becomes 0.5. The other pixels keep 100, 200 and 300. The raw minimum of 1 would have
			// hidden whether the range is measured after the correction.
			EXPECT_TRUE(log.contains(2, kProjectionPreProcessingTestCategory, "Value range of the projections over all frames: lowest 0.5 (frame 1), highest 300 (frame 1)"));
			EXPECT_FALSE(log.contains("Zero intensity"));
		}
	}

	TEST(ProjectionPreProcessing, RunsThatCannotFinish)
	{
		{
			// An empty set returns at once.
			auto set = CT::Utils::makeConeBeamData();
			ProjectionPreProcessing pp(*set);
			LogRecorder log;
			EXPECT_TRUE(pp.process(nullptr));
			EXPECT_EQ(log.count(kProjectionPreProcessingTestCategory), 0u);
		}
		{
			// No range in the data: nothing converted, an error, failure.
			auto set = CT::Utils::makeConeBeamData();
			// Equal extremes make the logarithm of their ratio 0, and no scale can be formed by
			// dividing by it.
			set->add(std::unique_ptr<MemImage>(frameOf(2, 1, {700, 700})));
			ProjectionPreProcessing pp(*set);
			LogRecorder log;
			EXPECT_FALSE(pp.process(nullptr));
			EXPECT_EQ(pixels(*set, 0), (std::vector<uint16_t>{700, 700}));
			EXPECT_TRUE(log.contains(4, kProjectionPreProcessingTestCategory, "nothing converted"));
			EXPECT_FALSE(log.contains("Processing time"));
		}
		{
			// A cancelled measuring pass stops before the conversion.
			auto set = CT::Utils::makeConeBeamData();
			set->add(std::unique_ptr<MemImage>(frameOf(2, 1, {70, 700})));
			ProjectionPreProcessing pp(*set);
			Progress progress;
			// Cancelled before the run begins, so the outcome does not depend on timing.
			progress.cancel();
			EXPECT_FALSE(pp.process(&progress));
			EXPECT_EQ(pixels(*set, 0), (std::vector<uint16_t>{70, 700}));
		}
		{
			// Without a pool, scheduling does nothing.
			auto set = CT::Utils::makeConeBeamData();
			set->add(std::unique_ptr<MemImage>(frameOf(2, 1, {70, 700})));
			ProjectionPreProcessing pp(*set);
			pp.setInputDepth(12);
			// init() was not called, so there is no pool yet. This is silently ignored, unlike
			// scheduling after process() has joined a pool, which throws.
			pp.scheduleFrame(0);
			EXPECT_EQ(pixels(*set, 0), (std::vector<uint16_t>{70, 700}));
		}
	}

	TEST(ProjectionPreProcessing, FailedFramesKeepTheirValuesAndAreReported)
	{
		auto offset = TypedImage<float>::create(2, 1);
		auto low = TypedImage<float>::create(2, 1), high = TypedImage<float>::create(2, 1);
		low->fill(1000.f);
		high->fill(3000.f);
		// The preset range lets frames be converted as they are scheduled. Without it process()
		// has to measure and convert by itself, and a bad frame must not stop either path.
		for (const bool preset : {true, false})
		{
			SCOPED_TRACE(preset ? "scheduled on the pool" : "parallel passes");
			auto set = CT::Utils::makeConeBeamData();
			set->add(std::unique_ptr<MemImage>(frameOf(2, 1, {500, 2000})));
			set->add(std::unique_ptr<MemImage>(frameOf(3, 1, {500, 2000, 2500}))); // not the calibration's size
			auto floats = TypedImage<float>::create(2, 1);
			set->add(std::unique_ptr<MemImage>(std::move(floats))); // not 16-bit
			set->add(std::unique_ptr<MemImage>(frameOf(2, 1, {800, 2600})));
			ProjectionPreProcessing pp(*set);
			pp.setOffsetMap(offset.get());
			pp.setGainMaps({low.get(), high.get()});
			if (preset)
			{
				pp.setInputDepth(14);
				pp.init(4, true);
				for (int k = 0; k < 4; ++k)
					pp.scheduleFrame(k);
			}
			// Begins after the scheduling, when pool threads may already have met the bad frames.
			// The errors are seen reliably only if process() reports them.
			LogRecorder log;
			// Two failed frames make the run fail as a whole, even though frames 0 and 3 are
			// converted, as checked below.
			EXPECT_FALSE(pp.process(nullptr));
			EXPECT_TRUE(log.contains(4, kProjectionPreProcessingTestCategory, "Frame 1 was not pre-processed"));
			EXPECT_TRUE(log.contains(4, kProjectionPreProcessingTestCategory, "Frame 2 was not pre-processed"));
			EXPECT_FALSE(log.contains("Frame 0 was not"));
			EXPECT_EQ(pixels(*set, 1), (std::vector<uint16_t>{500, 2000, 2500}));
			EXPECT_NE(pixels(*set, 0), (std::vector<uint16_t>{500, 2000}));
			EXPECT_NE(pixels(*set, 3), (std::vector<uint16_t>{800, 2600}));
		}
	}

	TEST(ProjectionPreProcessing, RepeatedDataDerivedRunsDoNotCompoundTheScaling)
	{
		auto set = CT::Utils::makeConeBeamData();
		// A starting value other than 1 shows that the scaling multiplies what was there and does
		// not replace it.
		ConeBeamMetadata::get(*set).p_globalScaling = 2.0;
		const std::vector<uint16_t> raw{10, 1000};
		set->add(std::unique_ptr<MemImage>(frameOf(2, 1, raw)));
		ProjectionPreProcessing pp(*set);
		std::vector<uint16_t> first;
		for (int run = 0; run < 2; ++run)
		{
			// The conversion overwrites the frame in the set, so each run needs the raw values
			// again.
			set->replace(0, std::make_shared<SharedImage>(std::unique_ptr<MemImage>(frameOf(2, 1, raw))));
			pp.init(1, false);
			pp.processFrame(0);
			ASSERT_TRUE(pp.process(nullptr));
			// 2 · 0.3 · ln(1000 / 10) is about 2.763. If the second run started from the result of
			// the first, it would come to about 3.817.
			EXPECT_NEAR(globalScaling(*set), 2.0 * 0.3 * std::log(100.0), 1e-12) << "run " << run;
			if (run == 0)
				first = pixels(*set, 0);
			// Trivial in the first run, which has just stored the value; the second run is the
			// real check.
			EXPECT_EQ(pixels(*set, 0), first);
			EXPECT_EQ(first[1], 0);
		}
	}

	TEST(ProjectionPreProcessing, KeysAndOptions)
	{
		auto set = CT::Utils::makeConeBeamData();
		ProjectionPreProcessing pp(*set);
		pp.setRotateRight(true); // the 270° turn
		Properties p;
		pp.configuration(&p);
		bool flag = false;
		// The 270° turn is written as loadRotate together with loadRotateLeft, while
		// loadRotateRight is written as false. param() fills flag before the right side of &&
		// reads it.
		EXPECT_TRUE(p.param("loadRotate", flag) && flag);
		EXPECT_TRUE(p.param("loadRotateLeft", flag) && flag);
		EXPECT_TRUE(p.param("loadRotateRight", flag) && !flag);
		const auto names = p.paramNames();
		// Values that were not set leave no key behind, so a reader can tell them from a chosen
		// value.
		for (const char* absent : {"airValue", "minValue", "loadCropping"})
			EXPECT_EQ(std::count(names.begin(), names.end(), absent), 0) << absent;

		Properties settings;
		settings.setParam("airValue", 4000);
		settings.setParam("minValue", 1.0);
		settings.setParam("loadCropping", Eigen::Vector4i(0, 0, 2, 0));
		pp.configure(&settings);
		Properties q;
		pp.configuration(&q);
		int air = 0;
		double minValue = 0;
		Eigen::Vector4i crop = Eigen::Vector4i::Zero();
		EXPECT_TRUE(q.param("airValue", air) && air == 4000);
		EXPECT_FALSE(q.param("minValue", minValue)); // 1 is not above 1
		EXPECT_TRUE(q.param("loadCropping", crop) && crop == Eigen::Vector4i(0, 0, 2, 0));

		// Both flips: a half turn in the codes, and a warning from configure.
		Properties flips;
		flips.setParam("loadFlipHorizontal", true);
		flips.setParam("loadFlipVertical", true);
		LogRecorder log;
		pp.configure(&flips);
		// This warning comes under a category of its own, not the one used by the other messages.
		EXPECT_TRUE(log.contains(3, "ProjectionPreProcessingAlgorithm",
			"This kind of configuration of the algorithm is known to fail: flipVertical = 1, flipHorizontal = 1"));
		// Each start value differs from the expected one, so a value that options() does not write
		// shows up as a failure.
		bool intensity = true, downsample = true;
		int rotation = -1, flip = -1;
		pp.options(intensity, downsample, rotation, flip);
		EXPECT_EQ(rotation, 3);
		EXPECT_EQ(flip, 0);
		EXPECT_FALSE(intensity);
		EXPECT_FALSE(downsample);
	}

	TEST(ProjectionPreProcessing, TurnsAndFlipsSurviveTheKeys)
	{
		// A 3 × 2 frame kept as intensities, so the result is the raw frame turned and flipped.
		const std::vector<uint16_t> raw{1, 2, 3, 4, 5, 6};
		// Builds the expectation with the image library directly, past the class under test. A
		// flipAxis of −1 stands for no flip.
		auto expectedOf = [&](int angle, int flipAxis) {
			auto r = ImageProcessing::createRotated(*frameOf(3, 2, raw), 2, angle, flipAxis);
			const auto* t = dynamic_cast<TypedImage<uint16_t>*>(r.get());
			return std::vector<uint16_t>(t->pointer(), t->pointer() + t->size());
		};
		auto turned = [&](ProjectionPreProcessing& pp, SharedImageSet& set) {
			// Intensity mode, no scaling and the highest 16-bit air value together leave the
			// counts unchanged, so only the positions of the pixels can differ.
			pp.setOrigVal(true);
			pp.setScaleIntensities(false);
			pp.setAirValue(65535);
			set.add(std::unique_ptr<MemImage>(frameOf(3, 2, raw)));
			pp.init(1, false);
			pp.processFrame(0);
			return pixels(set, 0);
		};
		struct Case
		{
			bool left, right, flipH, flipV;
			int code, angle, flipAxis;
		};
		// Code 1 is a turn by 90°, 2 by 270° and 3 by 180°. With both turns set, left wins; both
		// flips become a half turn without a flip, and a single flip is kept beside the turn.
		for (const Case c : {Case{true, false, false, false, 1, 90, -1}, Case{false, true, false, false, 2, 270, -1},
				 Case{true, false, false, true, 1, 90, 1}, Case{true, true, false, false, 1, 90, -1}, Case{false, false, true, true, 3, 180, -1}})
		{
			SCOPED_TRACE(c.angle);
			auto setA = CT::Utils::makeConeBeamData();
			ProjectionPreProcessing a(*setA);
			a.setRotateLeft(c.left);
			a.setRotateRight(c.right);
			a.setFlipHorizontal(c.flipH);
			a.setFlipVertical(c.flipV);
			Properties keys;
			a.configuration(&keys);
			auto setB = CT::Utils::makeConeBeamData();
			ProjectionPreProcessing b(*setB);
			// The second object gets its settings from the written keys alone; equal pixels below
			// show that nothing was lost on the way.
			b.configure(&keys);
			bool intensity, downsample;
			int rotation, flip;
			b.options(intensity, downsample, rotation, flip);
			EXPECT_EQ(rotation, c.code);
			const auto fromSetters = turned(a, *setA);
			EXPECT_EQ(fromSetters, expectedOf(c.angle, c.flipAxis));
			EXPECT_EQ(turned(b, *setB), fromSetters);
		}
	}

	TEST(ProjectionPreProcessing, DefectMaskFromAnImage)
	{
		auto set = CT::Utils::makeConeBeamData();
		ProjectionPreProcessing pp(*set);
		// Values below the threshold are marked as defective: 4499 and 0 become 1, while 4500
		// itself and 9000 become 0. The frame is a temporary that ends with this statement, so the
		// mask read afterwards has to be held by the object.
		pp.setMask(frameOf(4, 1, {4499, 4500, 0, 9000}).get(), 4500);
		ASSERT_NE(pp.mask(), nullptr);
		EXPECT_EQ(std::vector<uint8_t>(pp.mask()->pointer(), pp.mask()->pointer() + 4), (std::vector<uint8_t>{1, 0, 1, 0}));
		auto floats = TypedImage<float>::create(4, 1);
		LogRecorder log;
		pp.setMask(floats.get(), 4500);
		EXPECT_NE(pp.mask(), nullptr); // refused: the earlier mask stays
		EXPECT_TRUE(log.contains(4, kProjectionPreProcessingTestCategory, "unsigned 16-bit"));
	}

	// A preset conversion whose range gives no scale (a minimum that is not a number or not below the air
	// value, an input depth whose air value is infinite) would turn every frame into zeros and write a
	// global scaling that is not a finite number. Such a run fails with the frames left as they were.
	TEST(ProjectionPreProcessing, PresetRangeWithoutScaleLeavesFramesAndFails)
	{
		struct Case
		{
			int depth;
			double minValue;
			bool intensityMode;
		};
		// In turn: no number, a minimum above the air value 16383, one equal to it (ln 1 = 0), and
		// a depth of 2000, where 2^2000 exceeds the range of a double and becomes infinite. The
		// last two repeat the bad depth and the missing number in intensity mode.
		const Case cases[] = {{14, std::nan(""), false}, {14, 20000.0, false}, {14, 16383.0, false}, {2000, 0.0, false},
							  {2000, 0.0, true}, {14, std::nan(""), true}};
		for (const Case& c : cases)
		{
			auto set = CT::Utils::makeConeBeamData();
			const std::vector<uint16_t> raw = {100, 200, 4096, 16000, 16383, 1, 0, 3000};
			for (int k = 0; k < 2; ++k)
				set->add(std::unique_ptr<MemImage>(frameOf(4, 2, raw)));
			ProjectionPreProcessing pre(*set);
			Properties p;
			p.setParam("minValue", c.minValue);
			p.setParam("loadOrigVal", c.intensityMode);
			pre.configure(&p);
			pre.setInputDepth(c.depth);
			LogRecorder log;
			EXPECT_FALSE(pre.process(nullptr)) << c.depth << " " << c.minValue;
			for (int k = 0; k < 2; ++k)
				EXPECT_EQ(pixels(*set, k), raw) << c.depth << " " << c.minValue;
			// The metadata must stay usable too, since a failed run leaves the set with its raw
			// frames and the caller may go on with it.
			EXPECT_TRUE(std::isfinite(globalScaling(*set))) << c.depth << " " << c.minValue;
			EXPECT_TRUE(std::isfinite(ConeBeamMetadata::get(*set).i0())) << c.depth << " " << c.minValue;
		}
	}
}
