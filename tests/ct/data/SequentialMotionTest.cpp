/*
 * Checks SequentialMotion, which compares the iso motion estimated for a set of shots with a
 * ground truth. The truth is read from the shots at construction, so a test writes the true motion
 * first, creates the object, and then overwrites the motion in the same shots with an estimate.
 * computeError works from that estimate, the motion tags and the similarity improvements stored by
 * setSimRatio, and reports through its return value, statistics and log lines. The log texts are
 * compared literally, so a change of wording or number format breaks these tests.
 */
#include "ct/data/SequentialMotion.h"

#include "tests/ct/data/ConeBeamTestSets.h"

#include "host/core/Log.h"
#include "host/lib/Pose.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace SequentialMotionTest
{
	namespace
	{
		const char* const kCat = "CT.SequentialMotion";

		// A pure shift makes the three translation parameters equal x, y and z and leaves the
		// three angles at 0, so expected sums can be worked out by hand.
		Eigen::Matrix4d translation(double x, double y, double z)
		{
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
			return m;
		}

		// Returns a reference into the metadata of the shots, so changes made here are seen by a
		// SequentialMotion already built on them.
		ConeBeamFramePars& framePars(SharedImageSet& shots) { return ConeBeamMetadata::get(shots).geometry().m_framePars; }

		std::unique_ptr<SharedImageSet> makeShots(int frames)
		{
			auto shots = TestSets::makeProjections(frames, 8, 6);
			ConeBeamMetadata::get(*shots).geometry() = TestSets::legacyGeometry();
			return shots;
		}

		/// Sets the iso motion of every frame (replacing all keys): frame i gets motions[i].
		void setIsoMotion(SharedImageSet& shots, const std::vector<Eigen::Matrix4d>& motions)
		{
			ConeBeamFramePars& pars = framePars(shots);
			// Old keys must go first, because the list may be shorter than the set. A frame left
			// without a key counts as unmoved.
			pars.clearIso();
			for (size_t i = 0; i < motions.size(); ++i)
				pars.setIsoMatrix(int(i), motions[i]);
		}

		std::vector<std::string> texts(const LogRecorder& rec)
		{
			std::vector<std::string> out;
			for (const auto& r : rec.records())
				if (r.category == kCat)
					out.push_back(r.text);
			return out;
		}

		// Expects text to start with prefix, which the caller has to check. Reading stops at the
		// first thing that is not a number.
		std::vector<double> numbersAfter(const std::string& text, const std::string& prefix)
		{
			std::istringstream in(text.substr(prefix.size()));
			std::vector<double> values;
			double v;
			while (in >> v)
				values.push_back(v);
			return values;
		}
	}

	TEST(SequentialMotion, ShotsWithoutIsoMotionHaveNoGroundTruth)
	{
		auto shots = makeShots(5);
		SequentialMotion motion(*shots);
		EXPECT_TRUE(motion.gtMotion().empty());
		EXPECT_EQ(&motion.data(), shots.get());
		EXPECT_EQ(motion.optThreshold(), 0.005);
		EXPECT_TRUE(motion.simRatio().empty());

		// The estimation writes motion afterwards: without ground truth it is averaged as it is.
		setIsoMotion(*shots, {Eigen::Matrix4d::Identity(), translation(3, 0, 0), translation(0, -6, 0)});
		framePars(*shots).setMotionTag(1, true);
		LogRecorder rec(0);
		// The first argument picks one pose parameter, 0 to 5, and 6 takes them all. Here that is
		// (|3| + |-6|) / (6 parameters · 5 frames) = 0.3; the next two calls divide a single
		// parameter's sum by 5 frames.
		EXPECT_NEAR(motion.computeError(6, false, false), 9.0 / 30.0, 1e-12);
		EXPECT_NEAR(motion.computeError(0, true, false), 3.0 / 5.0, 1e-12);
		EXPECT_NEAR(motion.computeError(1, false, false), 6.0 / 5.0, 1e-12);
		EXPECT_EQ(rec.count(kCat), 0u);
		EXPECT_TRUE(motion.statistics().empty());

		const double values[6] = {1.5, 2, 3, 4, 5, -6};
		motion.printLastFirstDiff(values);
		// Without ground truth the values are printed as given. The trailing space belongs to the
		// expected text.
		ASSERT_EQ(texts(rec), std::vector<std::string>{"Last-first diff: 1.5 2 3 4 5 -6 "});
		EXPECT_TRUE(rec.contains(Log::INFO, kCat, "Last-first diff: "));
	}

	TEST(SequentialMotion, GroundTruthFromPerFrameIsoMatrices)
	{
		auto shots = makeShots(5);
		// Three shifts followed by three angles, the parameter order used throughout.
		const double p[6] = {1, 2, 3, 4, 5, 6};
		const Eigen::Matrix4d M = Pose::eulerToMat(p);
		framePars(*shots).setIsoMatrix(3, M);
		framePars(*shots).setIsoMatrix(4, M);
		SequentialMotion motion(*shots);

		const int n = 5;
		ASSERT_EQ(motion.gtMotion().size(), 30u);
		// The values are stored parameter by parameter, not frame by frame: parameter 1 of frame 3
		// is at 1 · 5 + 3 = 8 and holds 2.
		for (int k = 0; k < 6; ++k)
			for (int i = 0; i < n; ++i)
				EXPECT_NEAR(motion.gtMotion()[size_t(k * n + i)], i >= 3 ? p[k] : 0.0, 1e-9) << k << " " << i;
		EXPECT_TRUE(motion.gtPars().isoMatrix(4).isApprox(M));
		// The ground-truth parameters are a copy: the estimation's changes do not reach them.
		framePars(*shots).clearIso();
		EXPECT_TRUE(motion.gtPars().isoMatrix(3).isApprox(M));

		// Relative motion: frames 3 and 0 (0 differs from frame 4, its cyclic predecessor); moved: 3 and 4.
		// Seen through the detection counts: tagging exactly those frames finds them all without false positives.
		framePars(*shots).setMotionTag(0, true);
		framePars(*shots).setMotionTag(3, true);
		{
			LogRecorder rec(0);
			motion.computeError(6, false, true);
			EXPECT_TRUE(rec.contains(Log::INFO, kCat,
									 "Found 2/2 frames with relative motion (2/5 are moved from iso-center), 0 false positives"));
		}
		// Frames 3 and 4 are now tagged, which are the frames away from the iso-center. Against
		// absolute motion both are right. Against relative motion, where 0 and 3 count, frame 0 is
		// missed and frame 4 is a false positive.
		framePars(*shots).setMotionTag(0, false);
		framePars(*shots).setMotionTag(4, true);
		{
			LogRecorder rec(0);
			motion.computeError(6, true, true);
			EXPECT_TRUE(rec.contains(Log::INFO, kCat, "Found 2/2 frames with absolute motion, 0 false positives"));
			motion.computeError(6, false, true);
			EXPECT_TRUE(rec.contains(Log::INFO, kCat,
									 "Found 1/2 frames with relative motion (2/5 are moved from iso-center), 1 false positives"));
		}
	}

	TEST(SequentialMotion, SimilarityRatio)
	{
		auto shots = makeShots(4);
		SequentialMotion motion(*shots);
		struct Case
		{
			int frame;
			// Similarity before and after. The improvement is (b - a) / a in percent, so 2.0 to
			// 2.02 gives 1.
			double a, b;
			// 0 stores the plain improvement, 1 weights it by the final value.
			int mode;
			// Expected in the first list of simRatio(), even when the answer is false.
			double percent;
			bool answer;
		};
		const Case cases[] = {
			{1, 2.0, 2.02, 0, 1.0, true},   // 1 % > 0.5 %
			{2, 0.0, 5.0, 0, 0.0, false},   // no improvement from a non-positive start
			{3, 1.0, 0.6, 1, -8.8, false},  // weighted by the final value: (0.6 − 0.5) · 2.2 · (−40 %)
			{0, 1.0, 1.004, 0, 0.4, false}, // below the threshold
			{0, 1.0, 1.006, 1, 0.66792, true}, // 0.6 % weighted by (1.006 − 0.5) · 2.2
		};
		for (const Case& c : cases)
		{
			EXPECT_EQ(motion.setSimRatio(c.frame, c.a, c.b, c.mode), c.answer) << c.frame << " " << c.b;
			// From the first accepted frame on there are three lists, for improvement, start value
			// and final value, each with one slot per shot.
			ASSERT_EQ(motion.simRatio().size(), 3u);
			for (const auto& list : motion.simRatio())
				EXPECT_EQ(list.size(), 4u);
			EXPECT_NEAR(motion.simRatio()[0][size_t(c.frame)], c.percent, 1e-9);
			EXPECT_EQ(motion.simRatio()[1][size_t(c.frame)], c.a);
			EXPECT_EQ(motion.simRatio()[2][size_t(c.frame)], c.b);
		}
		// Frame 0 occurs twice in the table, and the later case has replaced the earlier one.
		EXPECT_NEAR(motion.simRatio()[0][0], 100.0 * 0.506 * 2.2 * 0.006, 1e-9);

		// Frames outside the shots: false, nothing stored.
		const auto before = motion.simRatio();
		EXPECT_FALSE(motion.setSimRatio(-1, 1.0, 2.0, 0));
		EXPECT_FALSE(motion.setSimRatio(4, 1.0, 2.0, 0));
		EXPECT_EQ(motion.simRatio(), before);
		// On a new object a refused frame must not even create the lists.
		SequentialMotion fresh(*shots);
		EXPECT_FALSE(fresh.setSimRatio(4, 1.0, 2.0, 0));
		EXPECT_TRUE(fresh.simRatio().empty());

		// Without a positive threshold every frame in range counts.
		motion.setOptThreshold(0.0);
		for (int f = 0; f < 4; ++f)
		{
			// A fall by 50 % is accepted here, and so is a start value of 0 in the next line. The
			// range check still holds, as the call after the loop shows.
			EXPECT_TRUE(motion.setSimRatio(f, 1.0, 0.5, 0)) << f;
			EXPECT_TRUE(motion.setSimRatio(f, 0.0, 0.5, 1)) << f;
		}
		EXPECT_FALSE(motion.setSimRatio(4, 1.0, 2.0, 0));
	}

	TEST(SequentialMotion, ChooseFramesKeepsImprovedFrames)
	{
		auto shots = makeShots(8);
		SequentialMotion motion(*shots);
		// With the default threshold of 0.5 %, the improvements of 1 % and 0.6 % pass and the 0.2
		// % of frame 5 does not.
		ASSERT_TRUE(motion.setSimRatio(4, 1.0, 1.01, 0));
		ASSERT_FALSE(motion.setSimRatio(5, 1.0, 1.002, 0));
		ASSERT_TRUE(motion.setSimRatio(6, 1.0, 1.006, 0));
		// Frame 5 starts tagged and frame 4 untagged, the opposite of the expected outcome, so
		// both setting and clearing a tag become visible.
		framePars(*shots).setMotionTag(5, true);

		const std::vector<Eigen::Matrix4d> mats = {translation(4, 0, 0), translation(5, 0, 0), translation(6, 0, 0)};
		{
			// Threshold 0: nothing changes, tags included.
			motion.setOptThreshold(0.0);
			// chooseFramesToUse edits both lists in place, so each run gets fresh copies.
			std::vector<int> frames = {4, 5, 6};
			std::vector<Eigen::Matrix4d> matrices = mats;
			motion.chooseFramesToUse(frames, matrices);
			EXPECT_EQ(frames, (std::vector<int>{4, 5, 6}));
			EXPECT_EQ(matrices, mats);
			EXPECT_TRUE(framePars(*shots).hasMotion(5));
			EXPECT_FALSE(framePars(*shots).hasMotion(4));
		}
		motion.setOptThreshold(0.005);
		std::vector<int> frames = {4, 5, 6};
		std::vector<Eigen::Matrix4d> matrices = mats;
		motion.chooseFramesToUse(frames, matrices);
		EXPECT_EQ(frames, (std::vector<int>{4, 6}));
		// The matrix of a dropped frame goes with it, which keeps the two lists parallel.
		EXPECT_EQ(matrices, (std::vector<Eigen::Matrix4d>{mats[0], mats[2]}));
		EXPECT_TRUE(framePars(*shots).hasMotion(4));
		EXPECT_FALSE(framePars(*shots).hasMotion(5));
		EXPECT_TRUE(framePars(*shots).hasMotion(6));
	}

	TEST(SequentialMotion, ChooseFramesRefusesMismatchedOrUnrecordedInput)
	{
		auto shots = makeShots(8);
		SequentialMotion motion(*shots);
		const std::vector<Eigen::Matrix4d> mats = {translation(4, 0, 0), translation(5, 0, 0)};
		framePars(*shots).setMotionTag(5, true);

		// Takes the lists by value, so every call starts from its own copies. Besides the lists,
		// the tags must stay as set above: 5 tagged, 4 not.
		auto expectUnchanged = [&](std::vector<int> frames, std::vector<Eigen::Matrix4d> matrices, const char* message)
		{
			const auto framesBefore = frames;
			const auto matricesBefore = matrices;
			LogRecorder rec(0);
			motion.chooseFramesToUse(frames, matrices);
			EXPECT_EQ(frames, framesBefore) << message;
			EXPECT_EQ(matrices, matricesBefore) << message;
			EXPECT_TRUE(framePars(*shots).hasMotion(5)) << message;
			EXPECT_FALSE(framePars(*shots).hasMotion(4)) << message;
			EXPECT_TRUE(rec.contains(Log::ERROR, kCat, message)) << message;
		};
		// No similarity recorded yet.
		expectUnchanged({4, 5}, mats, "frame 4 has no recorded similarity improvement");

		// Both improvements are 0.1 %, below the threshold. An accepted call would drop the frames
		// and clear the tag of frame 5, so unchanged data shows that the whole call was refused.
		ASSERT_FALSE(motion.setSimRatio(4, 1.0, 1.001, 0));
		ASSERT_FALSE(motion.setSimRatio(5, 1.0, 1.001, 0));
		expectUnchanged({4, 5, 6}, mats, "3 frames but 2 matrices");
		expectUnchanged({4}, mats, "1 frames but 2 matrices");
		// Frame 4 is recorded, yet one bad entry is enough to refuse the list. The 8 shots end at
		// frame 7.
		expectUnchanged({4, 8}, mats, "frame 8 has no recorded similarity improvement");
		expectUnchanged({-1, 5}, mats, "frame -1 has no recorded similarity improvement");
	}

	namespace
	{
		/// Five frames with hand-made ground truth (translations only, so that every pose parameter is exact)
		/// and an estimate with known errors:
		///   frame:        0      1          2         3               4
		///   truth:        0      0          tx 4      tx 4, ty 5      0
		///   estimate:     0      tz 0.5     tx 3      tx 4, ty 4      0
		///   error sum:    0      0.5        1         1               0      (E sum 2.5)
		///   abs sum:      0      0          4         9               0      (G sum 13)
		///   relative:     no     no         yes (4)   yes (5)         yes (9)   (motion sums in brackets)
		///   moved:        no     no         yes       yes             no
		///   tagged:       no     yes        no        yes             yes
		struct HandCase
		{
			// Declared before motion and therefore destroyed after it, since motion refers to
			// these shots.
			std::unique_ptr<SharedImageSet> shots = makeShots(5);
			std::unique_ptr<SequentialMotion> motion;

			HandCase()
			{
				const Eigen::Matrix4d I = Eigen::Matrix4d::Identity();
				setIsoMotion(*shots, {I, I, translation(4, 0, 0), translation(4, 5, 0), I});
				// Must stand between the two setIsoMotion calls: the first provides the truth that
				// is read here, the second replaces it in the shots with the estimate.
				motion = std::make_unique<SequentialMotion>(*shots);
				setIsoMotion(*shots, {I, translation(0, 0, 0.5), translation(3, 0, 0), translation(4, 4, 0), I});
				for (int f : {1, 3, 4})
					framePars(*shots).setMotionTag(f, true);
				// Improvements 0.1, 3, 1, 5 and 10 %.
				const double after[5] = {1.001, 1.03, 1.01, 1.05, 1.1};
				// The return value is ignored, because frame 0 with 0.1 % stays below the
				// threshold but is recorded all the same.
				for (int f = 0; f < 5; ++f)
					motion->setSimRatio(f, 1.0, after[f], 0);
			}
		};
	}

	TEST(SequentialMotion, ComputeErrorMatchesHandComputation)
	{
		HandCase c;
		LogRecorder rec(0);
		const double E = c.motion->computeError(6, false, false);
		EXPECT_NEAR(E, 2.5 / 30.0, 1e-12);
		// Frames 2, 3 and 4 move relatively, with an error sum of 2; frames 2 and 3 are moved,
		// also with 2. Hence the distances 2.5 / 30, 2 / 18 and 2 / 12, the truth 13 / 30, 13 / 18
		// and 13 / 12, and the remaining shares 2.5 / 13 and 2 / 13. In the first line, 1 % is the
		// least of 1, 5 and 10, and 3 % the greater of 0.1 and 3.
		const std::vector<std::string> expected = {
			"Smallest similarity improvement with motion 1%, largest without 3%",
			"Found 2/3 frames with relative motion (2/5 are moved from iso-center), 1 false positives",
			"Overall pose distance 0.0833333 per frame, 0.111111 per motion frame, 0.166667 per moved frame",
			"Ground-truth distance 0.433333 per frame, 0.722222 per motion frame, 1.08333 per moved frame",
			"Remaining motion 19.2% per frame, 15.4% per motion frame, 15.4% per moved frame",
			"Smallest found relative motion sum 5 in frame 4",
			"Biggest missed relative motion sum 4 in frame 3",
		};
		// The last two lines count frames from 1: "frame 4" is index 3, the tagged frame with the
		// smaller sum (5 against 9), and "frame 3" is the untagged index 2.
		EXPECT_EQ(texts(rec), expected);
		for (const auto& r : rec.records())
			EXPECT_EQ(r.level, Log::INFO);

		// nTrue, nFound, false positives, largest improvement without motion, then E / G.
		const auto& s = c.motion->statistics();
		ASSERT_EQ(s.size(), 5u);
		EXPECT_EQ(s[0], 3.0);
		EXPECT_EQ(s[1], 2.0);
		EXPECT_EQ(s[2], 1.0);
		EXPECT_NEAR(s[3], 3.0, 1e-9);
		EXPECT_NEAR(s[4], 2.5 / 13.0, 1e-12);

		// Absolute motion: moved frames 2 and 3; tagged 1 and 4 are false positives, 2 is missed.
		rec.clear();
		// The second argument changes which frames count as truly moved, not the returned error.
		EXPECT_NEAR(c.motion->computeError(6, true, true), 2.5 / 30.0, 1e-12);
		const auto lines = texts(rec);
		ASSERT_EQ(lines.size(), 7u);
		// Frame 4 (10 %) is no longer truly moved.
		EXPECT_EQ(lines[0], "Smallest similarity improvement with motion 1%, largest without 10%");
		EXPECT_EQ(lines[1], "Found 1/2 frames with absolute motion, 2 false positives");
		// These last two lines keep using the relative sums even when absolute motion is asked
		// for.
		EXPECT_EQ(lines[5], "Smallest found relative motion sum 5 in frame 4");
		EXPECT_EQ(lines[6], "Biggest missed relative motion sum 4 in frame 3");
		ASSERT_EQ(s.size(), 6u); // noStatistics: E / G alone
		EXPECT_NEAR(s[5], 2.5 / 13.0, 1e-12);

		// A single parameter: its mean |error| per frame, no log lines, no statistics.
		rec.clear();
		// Each parameter is wrong in one frame at most: tz by 0.5 in frame 1, tx by 1 in frame 2,
		// ty by 1 in frame 3, and the angles nowhere.
		EXPECT_NEAR(c.motion->computeError(2, false, false), 0.5 / 5.0, 1e-12);
		EXPECT_NEAR(c.motion->computeError(0, true, false), 1.0 / 5.0, 1e-12);
		EXPECT_NEAR(c.motion->computeError(1, false, false), 1.0 / 5.0, 1e-12);
		EXPECT_NEAR(c.motion->computeError(5, false, false), 0.0, 1e-12);
		EXPECT_EQ(rec.count(kCat), 0u);
		EXPECT_EQ(s.size(), 6u);

		// Without recorded similarities the first line is left out.
		c.motion->clear();
		EXPECT_TRUE(c.motion->simRatio().empty());
		EXPECT_TRUE(c.motion->statistics().empty());
		// A negative index acts like 6 and takes all parameters.
		c.motion->computeError(-1, false, true);
		ASSERT_EQ(texts(rec).size(), 6u);
		// rfind with position 0 tests whether the text begins with the given words.
		EXPECT_EQ(texts(rec)[0].rfind("Found 2/3", 0), 0u);
	}

	TEST(SequentialMotion, RemainingMotionOfShareWithoutDistanceIsZero)
	{
		// Every frame moved by the same amount: no frame moves relative to its predecessor, so the
		// "per motion frame" share has a ground-truth distance of 0.
		auto shots = makeShots(3);
		setIsoMotion(*shots, {translation(2, 0, 0), translation(2, 0, 0), translation(2, 0, 0)});
		SequentialMotion motion(*shots);
		setIsoMotion(*shots, {translation(1, 0, 0), translation(1, 0, 0), translation(1, 0, 0)});
		LogRecorder rec(0);
		// Each of the three frames is off by 1 in x, which gives 3 over 6 · 3 values. The truth
		// sums to 6, hence the 50 % below.
		EXPECT_NEAR(motion.computeError(6, false, false), 3.0 / 18.0, 1e-12);
		EXPECT_TRUE(rec.contains(Log::INFO, kCat, "Remaining motion 50% per frame, 0% per motion frame, 50% per moved frame"));
		for (const auto& line : texts(rec))
		{
			EXPECT_EQ(line.find("nan"), std::string::npos) << line;
			EXPECT_EQ(line.find("inf"), std::string::npos) << line;
		}
		EXPECT_NEAR(motion.statistics().back(), 0.5, 1e-12);

		// A ground truth of zeros (set by hand) has no distance at all: the share is 0, not NaN.
		motion.setGroundTruth(std::vector<double>(18, 0.0));
		// The estimate still has 1 in each frame, so an error sum of 3 now meets a distance of 0.
		rec.clear();
		motion.computeError(6, false, false);
		EXPECT_TRUE(rec.contains(Log::INFO, kCat, "Remaining motion 0% per frame, 0% per motion frame, 0% per moved frame"));
		EXPECT_EQ(motion.statistics().back(), 0.0);
	}

	TEST(SequentialMotion, GroundTruthOfWrongLengthCountsAsAbsent)
	{
		HandCase c;
		const double values[6] = {1, 2, 3, 0, 0, 0};
		// Captures c by reference, so the second use below checks the objects moved into c by
		// then.
		auto expectAbsent = [&](const char* what, int n)
		{
			LogRecorder rec(0);
			const size_t statsBefore = c.motion->statistics().size();
			// Without ground truth: the mean estimated motion, 0.5 + 3 + 8 = 11.5 over 6 · n values.
			EXPECT_NEAR(c.motion->computeError(6, false, false), 11.5 / (6.0 * n), 1e-12) << what;
			// With no usable truth, the choice between absolute and relative motion makes no
			// difference.
			EXPECT_NEAR(c.motion->computeError(6, true, false), 11.5 / (6.0 * n), 1e-12) << what;
			c.motion->printLastFirstDiff(values);
			EXPECT_EQ(c.motion->statistics().size(), statsBefore) << what;
			EXPECT_TRUE(rec.contains(Log::INFO, kCat, "Last-first diff: 1 2 3 0 0 0 ")) << what;
			EXPECT_FALSE(rec.contains("(abs. mean ")) << what;
			EXPECT_FALSE(rec.contains("Found ")) << what;
			return rec.records();
		};

		// Set by hand with one value too few: one warning for all the calls.
		std::vector<double> truth = c.motion->gtMotion();
		// Leaves 29 values where 6 · 5 = 30 are needed.
		truth.pop_back();
		c.motion->setGroundTruth(truth);
		auto records = expectAbsent("short", 5);
		int warnings = 0;
		for (const auto& r : records)
			if (r.level == Log::WARNING && r.category == kCat)
				++warnings;
		EXPECT_EQ(warnings, 1);
		// The unusable truth is ignored but not discarded.
		EXPECT_EQ(c.motion->gtMotion(), truth);

		// A frame added since construction.
		HandCase grown;
		// Six frames need 36 values and the truth has 30. The new frame has no motion key, so the
		// sum stays 11.5 while the divisor becomes 36.
		grown.shots->add(MemImage::create(ImageDescriptor(PixelType::Float, 8, 6)));
		ASSERT_EQ(grown.shots->size(), 6);
		// The motion is replaced before the shots, so the old motion is gone before the shots it
		// refers to. Moving the pointers leaves the grown shots at their address, so the new
		// motion still refers to them.
		c.motion = std::move(grown.motion);
		c.shots = std::move(grown.shots);
		records = expectAbsent("grown", 6);
		EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const Log::Record& r)
								{ return r.level == Log::WARNING && r.text.find("30 values") != std::string::npos; }));
	}

	TEST(SequentialMotion, LastFirstDiffAgainstGroundTruth)
	{
		auto shots = makeShots(3);
		setIsoMotion(*shots, {Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), translation(1, 2, 3)});
		SequentialMotion motion(*shots);
		LogRecorder rec(0);
		// The truth moves by (1, 2, 3) from the first to the last frame. It is subtracted from
		// these values: 2 - 1, 2 - 2 and 2 - 3 give 1, 0 and -1.
		const double values[6] = {2, 2, 2, 0, 0, 0};
		motion.printLastFirstDiff(values);
		ASSERT_EQ(texts(rec).size(), 1u);
		const std::string text = texts(rec)[0];
		EXPECT_EQ(text.rfind("Last-first diff: 1 0 -1 ", 0), 0u) << text;
		// (|1| + |0| + |−1| + 0 + 0 + 0) / 6
		EXPECT_NE(text.find("(abs. mean 0.333333)"), std::string::npos) << text;
	}

	TEST(SequentialMotion, LastFirstDiffDerivedFromFrameZero)
	{
		// Frame 0 looks along a model-view turned 90° about z; the detector moves by t in eye coordinates.
		// Expressed in the volume, that is a shift by Rᵀ·t, and the value is its inverse: −Rᵀ·t.
		auto shots = makeShots(3);
		ConeBeamGeometry& g = ConeBeamMetadata::get(*shots).geometry();
		Eigen::Matrix4d B = Eigen::Matrix4d::Identity();
		B(0, 0) = 0;
		B(0, 1) = -1;
		B(1, 0) = 1;
		B(1, 1) = 0;
		// A shift in the model-view that must not show up in the result, since only the rotation
		// enters.
		B.block<3, 1>(0, 3) = Eigen::Vector3d(10, -20, 300);
		g.m_modelViewMatrices = {B, B, B};
		// With this rotation Rᵀ·(1, 2, 3) is (2, -1, 3), and its inverse shift is the expected
		// (-2, 1, -3).
		g.m_framePars.setDetMatrix(0, translation(1, 2, 3));
		SequentialMotion motion(*shots);
		// Detector motion alone is not taken as ground truth, so nothing is subtracted from the
		// printed values.
		ASSERT_TRUE(motion.gtMotion().empty());

		LogRecorder rec(0);
		// A null pointer asks for the values to be derived from frame 0 instead of being passed
		// in.
		motion.printLastFirstDiff(nullptr);
		ASSERT_EQ(texts(rec).size(), 1u);
		const std::string text = texts(rec)[0];
		ASSERT_EQ(text.rfind("Last-first diff: ", 0), 0u);
		const auto v = numbersAfter(text, "Last-first diff: ");
		const double expected[6] = {-2, 1, -3, 0, 0, 0};
		ASSERT_EQ(v.size(), 6u) << text;
		for (int k = 0; k < 6; ++k)
			EXPECT_NEAR(v[size_t(k)], expected[k], 1e-9) << text;
	}

	TEST(SequentialMotion, CopiesAreDeepAndShareTheShots)
	{
		HandCase c;
		c.motion->computeError(6, false, false);
		SequentialMotion copy = *c.motion;
		EXPECT_EQ(&copy.data(), c.shots.get());
		EXPECT_EQ(copy.simRatio(), c.motion->simRatio());
		EXPECT_EQ(copy.statistics(), c.motion->statistics());
		EXPECT_EQ(copy.gtMotion(), c.motion->gtMotion());

		// From here only the original changes; the copy must keep its improvement of 0.1 %, its 30
		// truth values, its threshold and its 5 statistics.
		c.motion->simRatio()[0][0] = 42.0;
		c.motion->setGroundTruth({});
		c.motion->setOptThreshold(0.1);
		c.motion->computeError(6, false, false);
		EXPECT_NEAR(copy.simRatio()[0][0], 0.1, 1e-9);
		EXPECT_EQ(copy.gtMotion().size(), 30u);
		EXPECT_EQ(copy.optThreshold(), 0.005);
		EXPECT_EQ(copy.statistics().size(), 5u);

		c.motion->clear();
		EXPECT_TRUE(c.motion->simRatio().empty());
		EXPECT_TRUE(c.motion->statistics().empty());
		EXPECT_EQ(copy.simRatio().size(), 3u);

		SequentialMotion moved = std::move(copy);
		EXPECT_EQ(moved.gtMotion().size(), 30u);
		EXPECT_EQ(moved.statistics().size(), 5u);
		SequentialMotion assigned(*c.shots);
		// Assigning over an object that already exists must carry the statistics along too.
		assigned = moved;
		EXPECT_EQ(assigned.statistics(), moved.statistics());
	}

	TEST(SequentialMotion, RefusesShotsWithoutConeBeamMetadata)
	{
		SharedImageSet plain;
		// The variable needs a name: SequentialMotion(plain); would be parsed as the declaration
		// of a new variable called plain.
		EXPECT_THROW(SequentialMotion motion(plain), std::invalid_argument);
	}
}
