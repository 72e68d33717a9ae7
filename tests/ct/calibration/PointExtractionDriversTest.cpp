#include "ct/calibration/ConeBeamCalibration.h"

#include "tests/ct/calibration/MarkerFrameRendering.h"

#include "host/core/Log.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <limits>
#include <memory>
#include <string>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::MarkerFrameRendering;

namespace PointExtractionDriversTest
{
	namespace
	{
		using PointInfo = ConeBeamCalibration::PointInfo;
		using PointLists = std::vector<std::vector<PointInfo>>;

		/// Frame i of a sequence of three markers drifting by a pixel per frame.
		std::unique_ptr<TypedImage<uint16_t>> sequenceFrame(int i)
		{
			return renderFrame(96, 80, {{20.3 + i, 18.6, 5.0}, {50.8, 40.2 + 0.5 * i, 6.0}, {75.1 - i, 62.7, 4.5}});
		}

		std::unique_ptr<SharedImageSet> sequence(int frames)
		{
			auto set = std::make_unique<SharedImageSet>();
			for (int i = 0; i < frames; ++i)
				set->add(std::unique_ptr<MemImage>(sequenceFrame(i)));
			return set;
		}

		/// Runs the body with the given OpenMP thread count and restores the count afterwards.
		template <typename F>
		void withThreads(int threads, F body)
		{
			const int previous = omp_get_max_threads();
			omp_set_num_threads(threads);
			body();
			omp_set_num_threads(previous);
		}

		/// A sentinel list that no extraction produces.
		std::vector<PointInfo> sentinel()
		{
			PointInfo p;
			p.center = Eigen::Vector2d(-1.0, -2.0);
			p.radius = 99.0;
			p.trackId = 77;
			return {p};
		}

		/// Asks for a stop once its task has counted the given number of steps.
		class CancelAfterSteps : public Progress
		{
		public:
			explicit CancelAfterSteps(int steps)
				: m_steps(steps)
			{
			}
			bool wasCanceled(const Task* task) const override { return task && task->currentStep() >= m_steps; }

		private:
			int m_steps;
		};

		PointLists frameByFrame(SharedImageSet& set)
		{
			ConeBeamCalibration calibration(&set);
			for (int i = 0; i < set.size(); ++i)
				EXPECT_TRUE(calibration.extractPoints(i));
			PointLists lists;
			calibration.imagePoints(lists);
			return lists;
		}
	}

	TEST(PointExtractionDrivers, AllFramesEqualSingleFrameCallsWithAnyThreadCount)
	{
		auto set = sequence(12);
		const PointLists reference = frameByFrame(*set);
		ASSERT_EQ(reference.size(), 12u);
		for (const std::vector<PointInfo>& list : reference)
			EXPECT_EQ(list.size(), 3u);
		for (int threads : {1, 8})
		{
			SCOPED_TRACE(threads);
			ConeBeamCalibration calibration(set.get());
			Progress progress;
			calibration.setProgress(&progress);
			withThreads(threads, [&] { EXPECT_TRUE(calibration.extractPoints(-1)); });
			PointLists lists;
			calibration.imagePoints(lists);
			EXPECT_EQ(lists, reference);
		}
	}

	TEST(PointExtractionDrivers, CancelKeepsTheListsOfFramesNotStarted)
	{
		auto set = sequence(12);
		const PointLists reference = frameByFrame(*set);
		{
			// One thread: frames 0, 1, 2 are done, the task then reports 3 steps and the rest is skipped.
			ConeBeamCalibration calibration(set.get());
			calibration.setImagePoints(PointLists(12, sentinel()));
			CancelAfterSteps progress(3);
			calibration.setProgress(&progress);
			withThreads(1, [&] { EXPECT_FALSE(calibration.extractPoints(-1)); });
			PointLists lists;
			calibration.imagePoints(lists);
			ASSERT_EQ(lists.size(), 12u);
			for (int i = 0; i < 12; ++i)
				EXPECT_EQ(lists[size_t(i)], i < 3 ? reference[size_t(i)] : sentinel()) << i;
			EXPECT_EQ(set->focus(), 2);
		}
		{
			// Several threads: every list is either extracted or left as it was.
			ConeBeamCalibration calibration(set.get());
			calibration.setImagePoints(PointLists(12, sentinel()));
			CancelAfterSteps progress(1);
			calibration.setProgress(&progress);
			withThreads(4, [&] { EXPECT_FALSE(calibration.extractPoints(-1)); });
			PointLists lists;
			calibration.imagePoints(lists);
			ASSERT_EQ(lists.size(), 12u);
			for (int i = 0; i < 12; ++i)
				EXPECT_TRUE(lists[size_t(i)] == reference[size_t(i)] || lists[size_t(i)] == sentinel()) << i;
		}
	}

	TEST(PointExtractionDrivers, FrameIndicesAndEmptySets)
	{
		auto set = sequence(3);
		ConeBeamCalibration calibration(set.get());
		calibration.setImagePoints(PointLists(3, sentinel()));
		// Frames past the end are refused with the reason, and the lists stay.
		PointLists lists;
		for (const int frame : {3, 36, std::numeric_limits<int>::max()})
		{
			LogRecorder log;
			EXPECT_FALSE(calibration.extractPoints(frame)) << frame;
			EXPECT_TRUE(log.contains(Log::ERROR, "CT.Calibration",
									 "Cannot extract points of frame " + std::to_string(frame) + ": the set has 3 frames."))
				<< frame;
			calibration.imagePoints(lists);
			EXPECT_EQ(lists, PointLists(3, sentinel())) << frame;
		}

		// One frame after the lists were dropped: a list per frame again, only the frame's list filled.
		calibration.clearImagePoints();
		EXPECT_TRUE(calibration.extractPoints(1));
		calibration.imagePoints(lists);
		ASSERT_EQ(lists.size(), 3u);
		EXPECT_TRUE(lists[0].empty());
		EXPECT_EQ(lists[1].size(), 3u);
		EXPECT_TRUE(lists[2].empty());

		SharedImageSet empty;
		ConeBeamCalibration none(&empty);
		EXPECT_FALSE(none.extractPoints(0));
		EXPECT_TRUE(none.extractPoints(-1));
		none.imagePoints(lists);
		EXPECT_TRUE(lists.empty());
	}

	TEST(PointExtractionDrivers, FramesWrittenOnTheGpuAreReadBack)
	{
		if (!GL::hasCurrentContext())
			GTEST_SKIP() << "no GL context";
		// Each frame's CPU copy holds a blank frame; its GPU copy, written later, holds the markers.
		auto cpu = sequence(6);
		SharedImageSet gpu;
		for (int i = 0; i < 6; ++i)
		{
			auto shared = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(renderFrame(96, 80, {})));
			ASSERT_NE(shared->gl(), nullptr);
			ASSERT_TRUE(shared->gl()->upload(*sequenceFrame(i)));
			shared->setDirtyGl();
			ASSERT_FALSE(shared->isMemCurrent());
			gpu.add(shared);
		}
		ConeBeamCalibration fromCpu(cpu.get()), fromGpu(&gpu);
		withThreads(4, [&] {
			EXPECT_TRUE(fromCpu.extractPoints(-1));
			EXPECT_TRUE(fromGpu.extractPoints(-1));
		});
		PointLists a, b;
		fromCpu.imagePoints(a);
		fromGpu.imagePoints(b);
		EXPECT_EQ(b, a);
		EXPECT_EQ(b[0].size(), 3u);
	}
}
