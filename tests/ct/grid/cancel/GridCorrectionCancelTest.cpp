// Progress and cancel of the grid detection: every stage reports each frame, and one cancel ends the run in
// the stage that sees it, with the detections and the frames as they were before.

#include "ct/grid/GridBasedDistortionCorrection.h"
#include "tests/ct/grid/BeadGridPhantom.h"
#include "tests/ct/grid/GridCorrectionTestAccess.h"
#include "tests/ct/grid/GridTestFrames.h"

#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace GridCorrectionCancelTest
{
	namespace
	{
		using G = GridBasedDistortionCorrection;

		const std::string kResampling = "Grid correction: resampling frames";
		const std::string kClosing = "Grid correction: bead image (closing)";
		const std::string kEstimate = "Grid correction: grid estimate";
		const std::string kDetection = "Grid correction: bead detection";
		const std::string kHough = "Grid correction: bead detection (Hough)";
		const std::string kRefinement = "Grid correction: refining detections";

		/// Records, per task text, how often a task of that text was opened and updated and the furthest step it
		/// reached; cancels once the task named `cancelAt` has finished its first step.
		class StageRecorder : public Progress
		{
		public:
			explicit StageRecorder(std::string cancelAt) : m_cancelAt(std::move(cancelAt)) {}

			struct Stage
			{
				int opened = 0;
				int updates = 0;
				int furthest = 0;
				int steps = 0;
			};

			void onTaskAdded(Task* task) override
			{
				order.push_back(task->text());
				++stages[task->text()].opened;
			}
			void onTaskUpdated(const Task* task) override
			{
				Stage& s = stages[task->text()];
				++s.updates;
				s.furthest = std::max(s.furthest, task->currentStep());
				s.steps = task->numSteps();
				if (!wasCanceled() && task->text() == m_cancelAt && task->currentStep() >= 1)
				{
					cancel();
					updatesAtCancel = s.updates;
				}
			}

			std::vector<std::string> order;
			std::map<std::string, Stage> stages;
			int updatesAtCancel = -1;

		private:
			std::string m_cancelAt;
		};

		/// A 256² frame of a slightly distorted bead grid (period 20 mm at 1 mm pixels), one per seed: small, as
		/// every case runs the stages before its cancel anew.
		std::shared_ptr<SharedImage> gridFrame(uint64_t seed)
		{
			return std::shared_ptr<SharedImage>(BeadGrid::Phantom(GridTestFrames::distortedGridSpec(seed)).image());
		}

		/// A 512² frame (0.5 mm pixels, period 20 mm) whose beads the Hough detector finds: a scan is searched in
		/// its first frame before its stages run, so the Hough stage of the scan is reached only on a grid.
		std::shared_ptr<SharedImage> houghFrame(uint64_t seed)
		{
			BeadGrid::Spec spec;
			spec.width = spec.height = 512;
			spec.spacing = {0.5, 0.5};
			spec.radius = 3.0;
			spec.lattice.period = 40.0;
			spec.lattice.angleDegrees = -25.0;
			spec.lattice.origin = {255.5, 255.5};
			spec.distortion = BeadGrid::Distortion::radial({255.5, 255.5}, -6.0 / (240.0 * 240.0 * 240.0));
			spec.noiseSigma = 0.01;
			spec.noiseSeed = seed;
			return std::shared_ptr<SharedImage>(BeadGrid::Phantom(spec).image());
		}

		/// Cancels at the first report a stage makes from inside a frame (its bar past the frames done, short of
		/// the next); records the stages opened and the reports that come after the cancel.
		class WithinFrameCancel : public Progress
		{
		public:
			explicit WithinFrameCancel(std::string stage) : m_stage(std::move(stage)) {}
			void onTaskAdded(Task* task) override { order.push_back(task->text()); }
			void onTaskUpdated(const Task* task) override
			{
				if (wasCanceled())
				{
					++updatesAfterCancel;
					return;
				}
				const double step = task->numSteps() > 0 ? 1.0 / task->numSteps() : 1.0;
				const double withinFrame = task->fraction() - task->currentStep() * step;
				if (task->text() == m_stage && withinFrame > 0.0 && withinFrame < step)
				{
					cancel();
					stepAtCancel = task->currentStep();
				}
			}
			std::vector<std::string> order;
			int updatesAfterCancel = 0;
			int stepAtCancel = -1;

		private:
			std::string m_stage;
		};

		/// A 64² frame of smooth shading without beads.
		std::shared_ptr<SharedImage> shadedFrame()
		{
			ImageDescriptor d(PixelType::Float, 64, 64);
			d.setSpacing(Eigen::Vector3d(1.0, 1.0, 1.0), true);
			auto typed = std::make_unique<TypedImage<float>>(d);
			for (int y = 0; y < 64; ++y)
				for (int x = 0; x < 64; ++x)
					typed->at(x, y) = float(1.0 + 0.4 * std::sin(x / 7.0) * std::cos(y / 9.0));
			return std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(typed)));
		}

		std::vector<float> framePixels(SharedImage& frame)
		{
			const auto* typed = static_cast<TypedImage<float>*>(frame.mem());
			return {typed->pointer(), typed->pointer() + typed->size()};
		}
	}

	// Cancelled in the first stage, the last and the Hough detection on two frames: the stage that saw the
	// cancel does not reach its second frame, no later stage starts, the run ends Cancelled, no detection or lattice is left behind and the
	// frames are bit for bit the input. The stages before it reported every frame.
	TEST(GridCorrectionCancel, OneCancelEndsTheRunInEveryStage)
	{
		struct Case
		{
			G::BeadDetectionMode mode;
			std::string cancelAt;
			std::vector<std::string> before;
		};
		const auto closing = G::MorphologicalClosing;
		// The first stage, the last one, and the Hough detection: every case runs the stages before its cancel
		// in full, so the middle stages are covered as stages that report each frame.
		const std::vector<Case> cases = {
			{closing, kResampling, {}},
			{closing, kRefinement, {kResampling, kClosing, kEstimate, kDetection}},
			{G::HoughTransform, kHough, {kResampling}},
		};
		constexpr int kFrames = 2;
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.cancelAt);
			SharedImageSet set;
			set.setModality(Data::XRay);
			const auto frame = c.mode == G::HoughTransform ? houghFrame : gridFrame;
			set.add(frame(11));
			set.add(frame(12));
			const std::vector<float> input0 = framePixels(*set.get(0)), input1 = framePixels(*set.get(1));

			G g(set);
			g.p_beadDetectionMode = c.mode;
			StageRecorder recorder(c.cancelAt);
			g.setProgress(&recorder);
			g.compute();

			EXPECT_EQ(g.status(), Algorithm::Cancelled);
			ASSERT_GE(recorder.updatesAtCancel, 1) << "the stage never reported a finished frame";
			// The cancelled stage stopped before its second frame and nothing ran after it.
			const StageRecorder::Stage& cancelled = recorder.stages[c.cancelAt];
			EXPECT_EQ(cancelled.opened, 1);
			EXPECT_LT(cancelled.furthest, cancelled.steps);
			EXPECT_EQ(cancelled.updates, recorder.updatesAtCancel);
			ASSERT_FALSE(recorder.order.empty());
			EXPECT_EQ(recorder.order.back(), c.cancelAt);
			// Every stage before it reported each of its frames (resampling: field, resampling and fill).
			for (const std::string& stage : c.before)
			{
				const StageRecorder::Stage& s = recorder.stages[stage];
				EXPECT_GE(s.opened, 1) << stage;
				const int perFrame = stage == kResampling ? 3 : 1;
				EXPECT_EQ(s.steps, perFrame * kFrames) << stage;
				EXPECT_EQ(s.furthest, perFrame * kFrames) << stage;
				EXPECT_GE(s.updates, perFrame * kFrames) << stage;
			}
			// Nothing from the cancelled run is kept; a cancelled resampling is made again by the next run.
			EXPECT_FALSE(g.beadCenters().has_value());
			EXPECT_TRUE(g.latticeToBeads().empty());
			if (c.cancelAt == kResampling)
			{
				EXPECT_EQ(GridBasedDistortionCorrectionTestAccess::resampledProjections(g), nullptr);
			}
			ASSERT_EQ(set.size(), kFrames);
			EXPECT_EQ(framePixels(*set.get(0)), input0);
			EXPECT_EQ(framePixels(*set.get(1)), input1);
			EXPECT_EQ(set.get(0)->deformation(), nullptr);
		}
	}

	// The action "Detect grid" reports Cancelled the same way and keeps the detections it had before.
	TEST(GridCorrectionCancel, CancelledDetectionKeepsEarlierDetections)
	{
		SharedImageSet set;
		set.setModality(Data::XRay);
		set.add(gridFrame(21));
		set.add(gridFrame(22));
		G g(set);
		G::BeadLists earlier(2);
		earlier[0].push_back({});
		earlier[0].back().center = {1.0, 2.0};
		earlier[0].back().radius = 1.5;
		g.setBeadsCenters(earlier);
		StageRecorder recorder(kEstimate);
		g.setProgress(&recorder);
		EXPECT_EQ(g.runAction("detectGrid"), Algorithm::Cancelled);
		EXPECT_EQ(recorder.order.back(), kEstimate);
		ASSERT_TRUE(g.beadCenters().has_value());
		ASSERT_EQ(g.beadCenters()->size(), 2u);
		ASSERT_EQ((*g.beadCenters())[0].size(), 1u);
		EXPECT_EQ((*g.beadCenters())[0][0].center, Eigen::Vector2d(1.0, 2.0));
		EXPECT_TRUE((*g.beadCenters())[1].empty());
		EXPECT_TRUE(g.latticeToBeads().empty());
	}

	// The grid estimate of a frame (three sinograms of the frame resampled to 1024², seconds each) reports from
	// inside the frame and stops there on a Cancel: one frame without a grid, as the search of a scan's first
	// frame runs it, its resampled copy installed small (64²) so that the stages before are short. No
	// sinogram is kept, no stage opens after the Cancel, at most one report follows it, and the frame is as it
	// was.
	TEST(GridCorrectionCancel, CancelInsideAFramesEstimateStopsIt)
	{
		SharedImageSet set;
		set.setModality(Data::XRay);
		set.add(shadedFrame());
		const std::vector<float> input = framePixels(*set.get(0));
		G g(set);
		GridBasedDistortionCorrectionTestAccess::resampledProjections(g) = set.clone();
		WithinFrameCancel recorder(kEstimate);
		g.setProgress(&recorder);
		g.compute();
		EXPECT_EQ(g.status(), Algorithm::Cancelled);
		ASSERT_EQ(recorder.stepAtCancel, 0) << "the estimate made no report inside its frame";
		ASSERT_FALSE(recorder.order.empty());
		EXPECT_EQ(recorder.order.back(), kEstimate) << "a stage opened after the Cancel";
		EXPECT_LE(recorder.updatesAfterCancel, 1);
		const auto& sinograms = GridBasedDistortionCorrectionTestAccess::radonTransforms(g);
		EXPECT_TRUE(!sinograms || sinograms->empty()) << "a sinogram was finished after the Cancel";
		EXPECT_FALSE(g.beadCenters().has_value());
		EXPECT_EQ(framePixels(*set.get(0)), input);
		EXPECT_EQ(set.get(0)->deformation(), nullptr);
	}
}
