// A cancelled FDK run stops at its next look at the Cancel, and the looks come often: before every few
// frames of a subset's filtering, between backprojection batches and between the slices of the counted
// normalisation. The coverage count's walk stops when asked.

#include "tests/ct/CircularScanTestUtils.h"
#include "tests/ct/PluginTestUtils.h"

#include "ct/reconstruction/fdk/FDK.h"
#include "ct/reconstruction/fdk/FrameCoverage.h"
#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "ct/reconstruction/problems/LeastSquaresProblem.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	/// A projector that counts the frames each backprojection is handed, and those handed after the
	/// progress it watches was cancelled.
	class FrameTallyProjector : public GlCBCTProjector
	{
	public:
		using GlCBCTProjector::GlCBCTProjector;
		using GlCBCTProjector::applyAdjoint;
		Status applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
			const ImageMath::ExprBase* update) const override
		{
			const int frames = int(x.selection().selectedIndices(x.size(), Selection::EmptyIsAll).size());
			*handed += frames;
			if (watched && watched->wasCanceled())
				*handedAfterCancel += frames;
			return GlCBCTProjector::applyAdjoint(input, x, y, update);
		}
		std::shared_ptr<int> handed = std::make_shared<int>(0);
		std::shared_ptr<int> handedAfterCancel = std::make_shared<int>(0);
		const Progress* watched = nullptr;
	};

	/// When the Cancel is clicked: before the run, at the first look the passes take (the run's
	/// "Reconstructing..." task is open), once the passes are over (that task has ended), or as the first
	/// backprojection begins (with redundancy weights, that of the weights before the passes).
	enum class CancelAt
	{
		Start,
		FirstLookInThePasses,
		AfterThePasses,
		FirstBackprojection
	};

	class ClickingCancel : public Progress
	{
	public:
		explicit ClickingCancel(CancelAt at) : m_at(at)
		{
			if (at == CancelAt::Start)
				cancel();
		}
		bool wasCanceled(const Task* task) const override
		{
			if (m_at == CancelAt::FirstLookInThePasses && task && m_passesOpen)
				const_cast<ClickingCancel*>(this)->cancel();
			return Progress::wasCanceled(task);
		}
		void onTaskAdded(Task* task) override
		{
			if (task->text() == "Reconstructing...")
				m_passesOpen = true;
			if (task->text() == "Backprojecting..." && m_at == CancelAt::FirstBackprojection)
				cancel();
		}
		void onTaskRemoved(Task* task) override
		{
			if (task->text() == "Reconstructing..." && m_at == CancelAt::AfterThePasses)
				cancel();
		}

	private:
		CancelAt m_at;
		std::atomic<bool> m_passesOpen{false};
	};

	/// A circular scan of frames of 32² holding one value (what is reconstructed does not matter here).
	std::unique_ptr<SharedImageSet> cancelScan(int frames)
	{
		ScanTest::CircularScan scan;
		scan.width = scan.height = 32;
		scan.pixel = 2.0;
		scan.frames = frames;
		return scan.makeProjections([](int, int, int) { return 0.01; });
	}
}

// Cancel clicked before the run or at the first look of the passes: the run ends as Cancelled before any
// subset reaches the backprojection, whether the subset holds 12 or 48 frames (it used to filter the whole
// subset and backproject its first batch). Clicked after the passes: the counted normalisation honours it
// (it used to run to its end and report Success). Clicked while the redundancy weights are backprojected:
// the passes never begin (they used to follow the weights' whole backprojection).
TEST(FDKCancel, TheRunStopsAtItsNextLookWithoutFinishingASubset)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	PluginTest::ensurePlugin();
	const struct
	{
		CancelAt at;
		int frames;
		const char* name;
	} cases[] = {{CancelAt::Start, 12, "before the run, 12 frames"}, {CancelAt::Start, 48, "before the run, 48 frames"},
		{CancelAt::FirstLookInThePasses, 12, "first look, 12 frames"}, {CancelAt::FirstLookInThePasses, 48, "first look, 48 frames"},
		{CancelAt::AfterThePasses, 24, "after the passes"}, {CancelAt::FirstBackprojection, 24, "during the weights"}};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto b = cancelScan(c.frames);
		auto volume = ScanTest::makeVolume(16, 2.0, 0.0);
		ClickingCancel progress(c.at);
		auto counting = std::make_unique<FrameTallyProjector>(*volume, *b);
		counting->watched = &progress;
		const std::shared_ptr<int> handed = counting->handed, handedAfterCancel = counting->handedAfterCancel;
		LeastSquaresProblem problem(*volume, std::move(counting), *b);
		FDK fdk(problem);
		ASSERT_EQ(fdk.subsetSize.value(), 100) << "one subset holds every frame";
		const bool weights = c.at == CancelAt::FirstBackprojection;
		if (weights)
			fdk.additionalWeights = FDK::AdditionalWeights::Parker;
		EXPECT_EQ(fdk.solve(&progress), Status::Cancelled);
		EXPECT_EQ(*handedAfterCancel, 0) << "frames backprojected after the cancel";
		EXPECT_EQ(*handed, c.at == CancelAt::AfterThePasses || weights ? c.frames : 0);
		EXPECT_TRUE(b->selection() == Selection()) << "the caller's selection comes back";
	}

	// Uncancelled, the same run succeeds: the looks themselves stop nothing.
	auto b = cancelScan(12);
	auto volume = ScanTest::makeVolume(16, 2.0, 0.0);
	LeastSquaresProblem problem(*volume, std::make_unique<GlCBCTProjector>(*volume, *b), *b);
	FDK fdk(problem);
	Progress quiet;
	EXPECT_EQ(fdk.solve(&quiet), Status::Success);
}

// The coverage walk asked to stop from the start visits no row; never asked to, every row.
TEST(FDKCancel, TheCoverageWalkStopsWhenAsked)
{
	auto b = cancelScan(8);
	auto volume = ScanTest::makeVolume(16, 2.0, 0.0);
	const auto matrices = FrameCoverage::matrices(*b, *volume, 0);
	const Eigen::Vector3i n(16, 16, 16);
	std::atomic<int> rows{0};
	const auto visit = [&rows](int, int, const int*) { ++rows; };
	EXPECT_TRUE(FrameCoverage::forEachRow(matrices, n, volume->get(0)->extent(), visit, [] { return false; }));
	EXPECT_EQ(rows.load(), 16 * 16);
	rows = 0;
	EXPECT_FALSE(FrameCoverage::forEachRow(matrices, n, volume->get(0)->extent(), visit, [] { return true; }));
	EXPECT_EQ(rows.load(), 0);
}
