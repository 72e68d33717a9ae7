// The road of a reconstruction as the host drives it: the catalogue entry made on a projection set, its
// settings given as one tree, compute with a progress, and the volume taken over and compared with the
// phantom the projections were computed from.

#include "ct/reconstruction/frontend/ReconstructionAlgorithm.h"

#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "ct/reconstruction/solvers/Solver.h"
#include "host/core/Properties.h"
#include "host/lib/DataList.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/MemImage.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"
#include "tests/ct/CircularScanFixture.h"
#include "tests/ct/PluginTestUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include <cmath>
#include <memory>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	constexpr double kReconstructionEndToEndTestMu = 0.02;        ///< attenuation of the ball (1/mm)
	constexpr int kReconstructionEndToEndTestVoxels = 32;         ///< volume of 32^3 voxels of 1 mm around the origin
	constexpr double kReconstructionEndToEndTestRadius = 10.0;

	ScanFixture::CircularScan scan()
	{
		ScanFixture::CircularScan s;
		s.sod = 500.0;
		s.sdd = 1000.0;
		s.width = s.height = 48;
		s.pixel = 1.2;
		s.frames = 80;
		return s;
	}

	/// The ball's line integrals along every detector ray, from the exact chord lengths.
	std::unique_ptr<SharedImageSet> ballProjections(const ScanFixture::CircularScan& s)
	{
		ScanFixture::Ellipsoid ball;
		ball.axes = Eigen::Vector3d::Constant(kReconstructionEndToEndTestRadius);
		return s.makeProjections(PixelType::Float, false, [&](int frame, size_t k) {
			const double u = double(k % size_t(s.width)), v = double(k / size_t(s.width));
			return kReconstructionEndToEndTestMu * ball.chord(s.source(frame), s.pixelPoint(frame, u, v));
		});
	}

	/// Counts what the algorithm reports.
	class CountingProgress : public Progress
	{
	public:
		int added = 0;
		int updated = 0;
		void onTaskAdded(Task*) override { ++added; }
		void onTaskUpdated(const Task*) override { ++updated; }
	};

	std::unique_ptr<Algorithm> createThroughTheCatalogue(SharedImageSet& projections)
	{
		DataList data({&projections});
		return FactoryRegistry::get().instantiateAlgorithm("CT.Reconstruction", data);
	}

	/// Filtered back-projection on the test grid, set as one settings tree the way a settings file is read.
	void configureFdk(Algorithm& algorithm)
	{
		Properties settings;
		algorithm.configuration(&settings);
		settings.setParam("problem", std::string("LeastSquaresProblem"));
		settings.setParam("solver", std::string("FDK"));
		Properties* grid = settings.subProperties("VolumeDescriptor");
		ASSERT_NE(grid, nullptr);
		grid->setParam("width", kReconstructionEndToEndTestVoxels);
		grid->setParam("height", kReconstructionEndToEndTestVoxels);
		grid->setParam("slices", kReconstructionEndToEndTestVoxels);
		grid->setParam("spacing", Eigen::Vector3d(1.0, 1.0, 1.0));
		algorithm.configure(&settings);
	}

	/// FDK through the catalogue over eight frames of the ball in four subsets of two.
	struct SubsetFdk
	{
		std::unique_ptr<SharedImageSet> projections;
		std::unique_ptr<Algorithm> algorithm;
	};
	SubsetFdk subsetFdk()
	{
		ScanFixture::CircularScan s = scan();
		s.frames = 8;
		SubsetFdk run{ballProjections(s), nullptr};
		run.algorithm = createThroughTheCatalogue(*run.projections);
		if (!run.algorithm)
			return run;
		configureFdk(*run.algorithm);
		Properties subsets;
		subsets.setParam("subsetSize", 2);
		static_cast<ReconstructionAlgorithm&>(*run.algorithm).solver()->configure(&subsets);
		return run;
	}

	class ReconstructionEndToEndTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			ASSERT_TRUE(GL::hasCurrentContext());
			PluginTest::ensurePlugin();
		}
	};
}

TEST_F(ReconstructionEndToEndTest, CatalogueReconstructionMatchesTheBall)
{
	const ScanFixture::CircularScan s = scan();
	auto projections = ballProjections(s);
	std::unique_ptr<Algorithm> algorithm = createThroughTheCatalogue(*projections);
	ASSERT_NE(algorithm, nullptr);
	EXPECT_EQ(algorithm->factoryInfo().id, "CT.Reconstruction");
	configureFdk(*algorithm);
	auto* reconstruction = dynamic_cast<ReconstructionAlgorithm*>(algorithm.get());
	ASSERT_NE(reconstruction, nullptr);
	ASSERT_EQ(reconstruction->p_solver.value(), "FDK");

	CountingProgress progress;
	algorithm->setProgress(&progress);
	algorithm->compute();
	algorithm->setProgress(nullptr);
	ASSERT_EQ(algorithm->status(), Algorithm::Success);
	EXPECT_GT(progress.added, 0);
	EXPECT_GT(progress.updated, 0);

	OwningDataList output = algorithm->takeOutput();
	std::unique_ptr<SharedImageSet> volume = output.extractFirstImage(Data::AnyKind, Data::CT);
	algorithm.reset();
	ASSERT_NE(volume, nullptr);
	ASSERT_EQ(volume->size(), 1);
	ASSERT_EQ(volume->get(0)->dimensions(), Eigen::Vector3i(kReconstructionEndToEndTestVoxels, kReconstructionEndToEndTestVoxels, kReconstructionEndToEndTestVoxels));
	const MemImage* voxels = volume->get(0)->mem();
	ASSERT_NE(voxels, nullptr);

	// Inside a third of the radius the mean is the ball's attenuation; outside the ball (within the central
	// slab of the scanned cylinder, 2 to 4 mm off the surface) next to nothing.
	double central = 0.0, outside = 0.0;
	int centralCount = 0, outsideCount = 0;
	for (int z = 0; z < kReconstructionEndToEndTestVoxels; ++z)
		for (int y = 0; y < kReconstructionEndToEndTestVoxels; ++y)
			for (int x = 0; x < kReconstructionEndToEndTestVoxels; ++x)
			{
				const Eigen::Vector3d p(x - (kReconstructionEndToEndTestVoxels - 1) / 2.0, y - (kReconstructionEndToEndTestVoxels - 1) / 2.0, z - (kReconstructionEndToEndTestVoxels - 1) / 2.0);
				const double value = voxels->valueDouble((size_t(z) * kReconstructionEndToEndTestVoxels + y) * kReconstructionEndToEndTestVoxels + x);
				const double r = p.norm();
				if (r < kReconstructionEndToEndTestRadius / 3)
				{
					central += value;
					++centralCount;
				}
				if (r > kReconstructionEndToEndTestRadius + 2 && r < kReconstructionEndToEndTestRadius + 4 && std::abs(p.z()) < 5)
				{
					outside += std::abs(value);
					++outsideCount;
				}
			}
	std::printf("[ figures  ] central mean %.6f, outside %.6f\n", central / centralCount, outside / outsideCount);
	EXPECT_NEAR(central / centralCount, kReconstructionEndToEndTestMu, 0.03 * kReconstructionEndToEndTestMu);
	EXPECT_LT(outside / outsideCount, 0.1 * kReconstructionEndToEndTestMu);
}

TEST_F(ReconstructionEndToEndTest, CancelledRunLeavesTheStatusAtOne)
{
	const SubsetFdk run = subsetFdk();
	ASSERT_NE(run.algorithm, nullptr);
	Algorithm* algorithm = run.algorithm.get();

	CountingProgress progress;
	progress.cancel();
	algorithm->setProgress(&progress);
	algorithm->compute();
	algorithm->setProgress(nullptr);
	EXPECT_EQ(algorithm->status(), 1);
}

namespace
{
	/// Records the steps of the solver's "Reconstructing..." task.
	class StepProgress : public Progress
	{
	public:
		std::vector<std::pair<int, int>> steps;
		void onTaskUpdated(const Task* task) override
		{
			if (task->text() == "Reconstructing...")
				steps.emplace_back(task->currentStep(), task->numSteps());
		}
	};
}

TEST_F(ReconstructionEndToEndTest, SubsetFdkReportsEachSubsetWhenItIsDone)
{
	const SubsetFdk run = subsetFdk();
	ASSERT_NE(run.algorithm, nullptr);
	Algorithm* algorithm = run.algorithm.get();

	StepProgress progress;
	algorithm->setProgress(&progress);
	algorithm->compute();
	algorithm->setProgress(nullptr);
	ASSERT_EQ(algorithm->status(), Algorithm::Success);
	// Four subsets of two frames: after each one the bar moves a quarter on, the last one reaching the end.
	std::vector<int> done;
	for (const auto& [current, total] : progress.steps)
		if (total == 4 && (done.empty() || done.back() != current))
			done.push_back(current);
	ASSERT_FALSE(done.empty());
	EXPECT_EQ(done.back(), 4);
	EXPECT_EQ(std::count(done.begin(), done.end(), 1), 1);
}

namespace
{
	/// Records where the solver's bar stands after every report; asks to stop as soon as it has moved off
	/// zero when `cancelOnFirstMove` is set.
	class FractionProgress : public Progress
	{
	public:
		std::vector<double> fractions;
		bool cancelOnFirstMove = false;
		void onTaskUpdated(const Task* task) override
		{
			if (task->text() != "Reconstructing...")
				return;
			fractions.push_back(task->fraction());
			if (cancelOnFirstMove && task->fraction() > 0.0)
				cancel();
		}
	};
}

TEST_F(ReconstructionEndToEndTest, FdkMovesTheBarPerBackprojectionBatchAndStopsBetweenBatches)
{
	// 120 frames in the default subsets of 100: two subsets, each backprojected in several draws of a
	// batch of frames (a batch holds fewer frames than there are texture units). Only the bar is looked at:
	// a small detector serves.
	const int batchSize = GlCBCTProjector::maxBatchSize();
	ASSERT_GT(batchSize, 0);
	ASSERT_LT(batchSize, 60) << "the test needs more than one batch per subset";
	ScanFixture::CircularScan s = scan();
	s.frames = 120;
	s.width = s.height = 24;
	s.pixel = 2.4;
	auto projections = ballProjections(s);
	std::unique_ptr<Algorithm> algorithm = createThroughTheCatalogue(*projections);
	ASSERT_NE(algorithm, nullptr);
	configureFdk(*algorithm);

	FractionProgress progress;
	algorithm->setProgress(&progress);
	algorithm->compute();
	algorithm->setProgress(nullptr);
	ASSERT_EQ(algorithm->status(), Algorithm::Success);
	std::vector<double> inside;
	for (double f : progress.fractions)
		if (f > 0.0 && f < 1.0 && (inside.empty() || inside.back() != f))
			inside.push_back(f);
	// The first subset alone takes at least two draws, so the bar stops at least twice before its half.
	EXPECT_GE(std::count_if(inside.begin(), inside.end(), [](double f) { return f < 0.5; }), 2);
	EXPECT_GE(inside.size(), size_t(3));
	EXPECT_TRUE(std::is_sorted(progress.fractions.begin(), progress.fractions.end()));
	ASSERT_FALSE(progress.fractions.empty());
	EXPECT_DOUBLE_EQ(progress.fractions.back(), 1.0);

	// Cancelled once the first batch is done: the backprojection stops before the first subset is.
	std::unique_ptr<Algorithm> again = createThroughTheCatalogue(*projections);
	ASSERT_NE(again, nullptr);
	configureFdk(*again);
	FractionProgress stopping;
	stopping.cancelOnFirstMove = true;
	again->setProgress(&stopping);
	again->compute();
	again->setProgress(nullptr);
	EXPECT_EQ(again->status(), 1);
	ASSERT_FALSE(stopping.fractions.empty());
	EXPECT_GT(stopping.fractions.back(), 0.0);
	EXPECT_LT(stopping.fractions.back(), 0.5);
}
