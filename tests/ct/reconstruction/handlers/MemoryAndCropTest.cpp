/*
 * Checks what the solver's event handlers do around a solve: which projection frames hold a GPU
 * copy, and which voxels are zeroed outside the scanned cone. Callbacks set on ProbeSolver replace
 * the numerical work, so the tests can look at the data in mid-solve or leave the volume to the
 * handlers alone. The memory tests choose the option through Properties and then query the frames'
 * GPU copies. The crop tests fill a volume with 3, solve, and read the voxels back.
 */
#include "tests/ct/reconstruction/solvers/SolverTestUtils.h"

#include "ct/reconstruction/handlers/CropFanEventHandler.h"
#include "ct/reconstruction/handlers/Initializer.h"
#include "ct/reconstruction/handlers/MemoryManager.h"
#include "ct/registry/Registries.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/GlContextQuery.h"
#include "tests/ct/CircularScanFixture.h"
#include "tests/ct/PluginTestUtils.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::SolverTest;

namespace
{
	class GpuHandlersTest : public ::testing::Test
	{
	protected:
		static void SetUpTestSuite() { PluginTest::ensurePlugin(); }
		// A fatal failure in SetUp keeps the test body from running, so a missing context shows as
		// this one message and not as GL errors further on.
		void SetUp() override { ASSERT_TRUE(GL::hasCurrentContext()) << "these handlers need the test main's GL context"; }
	};

	// One flag per image, so comparing with a vector of n equal flags checks the number of images
	// too.
	std::vector<bool> gpuCopies(const SharedImageSet& set)
	{
		std::vector<bool> out;
		for (int i = 0; i < set.size(); ++i)
			out.push_back(set.hasGl(i));
		return out;
	}

	// Takes the route of a stored configuration, not a direct setter: configure has to pass the
	// nested key on to the handler.
	void setMemoryOption(Solver& solver, int option)
	{
		Properties p;
		p.subProperties("EventHandlers", true)->setParam("memoryManagement", option);
		solver.configure(&p);
	}
}

TEST_F(GpuHandlersTest, StreamingHoldsOnlyTheCurrentSubsetOnTheGpu)
{
	Scene scene(8);
	ProbeSolver solver(*scene.problem);
	// 8 frames in subsets of 2 give 4 subsets an iteration; 2 iterations give the 8 steps counted
	// below.
	solver.subsetSize = 2;
	solver.maxIterations = 2;
	setMemoryOption(solver, MemoryManager::StreamToGL);
	const Selection before = Selection::fromFirstLastSkip(0, 7, 0);
	scene.b->setSelection(before);
	ASSERT_TRUE(scene.b->uploadGl());
	int steps = 0;
	solver.step = [&](const Selection& subset) {
		++steps;
		EXPECT_EQ(scene.b->selection(), before) << "the hooks restore the selection";
		for (int i : subset.selectedIndices())
			EXPECT_TRUE(scene.b->hasGl(i)) << "frame " << i;
		// Frames of subsets already done were released (the first iteration's first subset is {0, 4}).
		if (steps == 2)
		{
			EXPECT_FALSE(scene.b->hasGl(0) || scene.b->hasGl(4));
		}
		return Status::Success;
	};
	// Frames that had a GPU copy before the solve lose it as well.
	EXPECT_EQ(solver.solve(nullptr), Status::Success);
	EXPECT_EQ(steps, 8);
	EXPECT_EQ(gpuCopies(*scene.b), std::vector<bool>(8, false));

	// A failing subset gets no post-subset event; its copies go at the end all the same.
	solver.step = [](const Selection&) { return Status::Failure; };
	EXPECT_EQ(solver.solve(nullptr), Status::Failure);
	EXPECT_EQ(gpuCopies(*scene.b), std::vector<bool>(8, false));
	// And after a cancel.
	Progress progress;
	// The step itself reports success, so the Cancelled result has to come from the solver looking
	// at the progress object.
	solver.step = [&](const Selection&) {
		progress.cancel();
		return Status::Success;
	};
	EXPECT_EQ(solver.solve(&progress), Status::Cancelled);
	EXPECT_EQ(gpuCopies(*scene.b), std::vector<bool>(8, false));
}

TEST_F(GpuHandlersTest, UploadAllAndSwitchingTheOption)
{
	Scene scene(6);
	ProbeSolver solver(*scene.problem);
	solver.subsetSize = 2;
	// Building the scene and the solver uploads nothing; the copies seen next come from the solve,
	// run without setting the option.
	EXPECT_EQ(gpuCopies(*scene.b), std::vector<bool>(6, false));
	ASSERT_EQ(solver.solve(nullptr), Status::Success);
	EXPECT_EQ(gpuCopies(*scene.b), std::vector<bool>(6, true)) << "AlwaysUploadToGL keeps the copies";

	// No solve runs between the two option changes, so releasing and uploading must happen within
	// configure.
	setMemoryOption(solver, MemoryManager::StreamToGL);
	EXPECT_EQ(gpuCopies(*scene.b), std::vector<bool>(6, false)) << "switching to streaming releases at once";
	setMemoryOption(solver, MemoryManager::AlwaysUploadToGL);
	EXPECT_EQ(gpuCopies(*scene.b), std::vector<bool>(6, true)) << "switching back uploads at once";
}

namespace
{
	/// A volume of n^3 voxels (2 mm) holding 3 everywhere, of the given type, optionally with a GPU copy.
	std::unique_ptr<SharedImageSet> filledVolume(int n, PixelType type, bool gpu)
	{
		auto x = ScanFixture::makeImages(1, n, n, n, type, [](int, size_t) { return 3.0; });
		x->get(0)->setSpacing(Eigen::Vector3d::Constant(2.0), true);
		if (gpu)
			x->uploadGl();
		return x;
	}
}

TEST_F(GpuHandlersTest, FanCropZeroesOutsideTheConeForEveryVolume)
{
	ScanFixture::CircularScan scan;
	scan.width = 64;
	scan.height = 32;
	scan.frames = 36;
	auto b = scan.makeProjections();
	const int n = 16;
	struct Case
	{
		const char* name;
		PixelType type;
		bool gpu;
	};
	for (const Case& c : {Case{"float on the GPU", PixelType::Float, true}, Case{"float in memory", PixelType::Float, false},
			 Case{"double", PixelType::Double, false}, Case{"int32", PixelType::Int, false}, Case{"int16 on the GPU", PixelType::Short, true}})
	{
		// The crop works in place, so each case needs a fresh volume.
		auto x = filledVolume(n, c.type, c.gpu);
		auto problem = Singleton<OptimizationProblemFactory>::instance().create("LeastSquaresProblem", *x,
			Singleton<LinearOperatorFactory>::instance().create("GlCBCTProjector", *x, *b), *b);
		ProbeSolver solver(*problem);
		solver.impl = [](Progress*) { return Status::Success; };
		// The static_cast is unchecked and relies on the Initializer being handler 0. With None
		// the volume keeps its 3s, which the checks below need.
		static_cast<Initializer&>(*solver.eventHandlers()[0]).initialization = Initializer::None;
		solver.cropFan = true;
		ASSERT_EQ(solver.solve(nullptr), Status::Success) << c.name;
		// Voxels are stored x fastest: the centre (8, 8, 8) is element (8 * 16 + 8) * 16 + 8 =
		// 2184, and elements 0 and 4095 are opposite corners.
		const std::vector<double> v = OpTest::values(*x, 0);
		// The 32 mm cube sticks out of the 24 mm high cone; its centre is inside.
		EXPECT_EQ(v[(size_t(n / 2) * n + n / 2) * n + n / 2], 3.0) << c.name;
		EXPECT_EQ(v[0], 0.0) << c.name;
		EXPECT_EQ(v[size_t(n) * n * n - 1], 0.0) << c.name;
	}
}

TEST_F(GpuHandlersTest, FanCropFailsRatherThanLeavingTheVolumeUncropped)
{
	ScanFixture::CircularScan scan;
	auto b = scan.makeProjections();
	auto x = filledVolume(8, PixelType::Float, true);
	auto problem = Singleton<OptimizationProblemFactory>::instance().create("LeastSquaresProblem", *x,
		Singleton<LinearOperatorFactory>::instance().create("GlCBCTProjector", *x, *b), *b);
	ProbeSolver solver(*problem);
	solver.impl = [](Progress*) { return Status::Success; };
	static_cast<Initializer&>(*solver.eventHandlers()[0]).initialization = Initializer::None;
	// Relies on the fan crop being handler 1, again through an unchecked cast.
	auto& crop = static_cast<CropFanEventHandler&>(*solver.eventHandlers()[1]);

	// Disabled: untouched, and its keys are not written.
	ASSERT_EQ(solver.solve(nullptr), Status::Success);
	// 512 is the 8 * 8 * 8 voxels of the volume.
	EXPECT_EQ(OpTest::values(*x, 0), std::vector<double>(512, 3.0));
	Properties written;
	solver.configuration(&written);
	EXPECT_FALSE(written.subProperties("EventHandlers")->contains("cropRadius"));

	solver.cropFan = true;
	{
		// An unknown mode has no shader.
		crop.cropFanMode = CropFanMode(7);
		LogRecorder log;
		EXPECT_EQ(solver.solve(nullptr), Status::Failure);
		EXPECT_TRUE(log.contains(4, "CT.Solver", "The fan crop cannot be rendered on the GPU"));
		EXPECT_EQ(OpTest::values(*x, 0), std::vector<double>(512, 3.0));
		// Back to a valid mode, so that the next failure has the missing metadata as its only
		// cause.
		crop.cropFanMode = CropFanMode::BOTH;
	}
	{
		// The metadata is not put back, so a case that needs it has to come before this block.
		b->components().remove<ConeBeamMetadata>();
		LogRecorder log;
		EXPECT_EQ(solver.solve(nullptr), Status::Failure);
		EXPECT_TRUE(log.contains(4, "", "Projections don't have ConeBeamMetadata"));
		EXPECT_EQ(OpTest::values(*x, 0), std::vector<double>(512, 3.0));
	}
}
