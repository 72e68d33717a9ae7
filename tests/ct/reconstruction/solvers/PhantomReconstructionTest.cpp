#include "tests/ct/CircularScanFixture.h"
#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/reconstruction/operators/OperatorTestUtils.h"

#include "ct/reconstruction/handlers/Initializer.h"
#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "ct/reconstruction/problems/LeastSquaresProblem.h"
#include "ct/reconstruction/solvers/CG.h"
#include "ct/reconstruction/solvers/MLEM.h"
#include "ct/reconstruction/solvers/SART.h"
#include "host/lib/GlContextQuery.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iostream>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::ScanFixture;

// Reconstructions of a ball from projections made of its exact chord lengths (not by the projector under
// test), compared with the ball's own partial-volume image.
namespace
{
	const double kPhantomReconstructionTestMu = 0.5;

	struct PhantomScene
	{
		CircularScan scan;
		Ellipsoid ball;
		int n;
		double spacing;
		std::unique_ptr<SharedImageSet> truth, x, b;
		std::unique_ptr<LeastSquaresProblem> problem;

		PhantomScene(int voxels, int views, int detector)
			: n(voxels)
			, spacing(16.0 / voxels)
		{
			scan.frames = views;
			scan.width = scan.height = detector;
			scan.pixel = 2.0 * 20.0 / detector; // 20 mm at the axis (magnification 2), the volume is 16 mm
			ball.axes = Eigen::Vector3d::Constant(5.0);
			truth = makePhantom(n, spacing, ball, kPhantomReconstructionTestMu);
			x = makePhantom(n, spacing, ball, 0.0);
			b = scan.makeProjections(PixelType::Float, false, [&](int i, size_t k) {
				const int u = int(k % size_t(scan.width)), v = int(k / size_t(scan.width));
				return kPhantomReconstructionTestMu * ball.chord(scan.source(i), scan.pixelPoint(i, u, v));
			});
			problem = std::make_unique<LeastSquaresProblem>(*x, std::make_unique<GlCBCTProjector>(*x, *b), *b);
		}

		/// ‖x − truth‖ / ‖truth‖.
		double relativeError() const
		{
			const std::vector<double> v = OpTest::values(*x, 0), t = OpTest::values(*truth, 0);
			double diff = 0.0, norm = 0.0;
			for (size_t k = 0; k < v.size(); ++k)
			{
				diff += (v[k] - t[k]) * (v[k] - t[k]);
				norm += t[k] * t[k];
			}
			return std::sqrt(diff / norm);
		}

		/// Mean of x over the voxels within 3 mm of the centre.
		double centralMean() const
		{
			const std::vector<double> v = OpTest::values(*x, 0);
			double sum = 0.0;
			int count = 0;
			for (size_t k = 0; k < v.size(); ++k)
			{
				const int i = int(k % size_t(n)), j = int((k / size_t(n)) % size_t(n)), l = int(k / (size_t(n) * size_t(n)));
				const Eigen::Vector3d p((i - (n - 1) / 2.0) * spacing, (j - (n - 1) / 2.0) * spacing, (l - (n - 1) / 2.0) * spacing);
				if (p.norm() < 3.0)
				{
					sum += v[k];
					++count;
				}
			}
			return sum / count;
		}
	};

	class PhantomReconstruction : public ::testing::Test
	{
	protected:
		static void SetUpTestSuite() { PluginTest::ensurePlugin(); }
		void SetUp() override { ASSERT_TRUE(GL::hasCurrentContext()) << "the projector needs the test main's GL context"; }
	};

	struct SolverCase
	{
		const char* name;
		std::function<std::unique_ptr<IterativeSolver>(OptimizationProblem&)> make;
		int subsetSize, iterations;
	};
}

// Each solver from its default start: the error after the last iteration is below the error after the
// first. MLEM runs without subsets here: with subsets it fits the discretisation mismatch between the
// chords and the voxel model within a few iterations, and the error to the phantom grows again.
TEST_F(PhantomReconstruction, ErrorDecreasesForEverySolver)
{
	const SolverCase cases[] = {
		{"SART", [](OptimizationProblem& p) { return std::make_unique<SART>(p); }, 5, 4},
		{"MLEM", [](OptimizationProblem& p) { return std::make_unique<MLEM>(p); }, 20, 6},
		{"CG", [](OptimizationProblem& p) { return std::make_unique<CG>(p); }, 0, 4},
	};
	for (const SolverCase& c : cases)
	{
		SCOPED_TRACE(c.name);
		PhantomScene scene(16, 20, 24);
		double first = 0.0;
		for (const int iterations : {1, c.iterations})
		{
			std::unique_ptr<IterativeSolver> solver = c.make(*scene.problem);
			solver->maxIterations = iterations;
			if (auto* os = dynamic_cast<IterativeOSSolver*>(solver.get()))
				os->subsetSize = c.subsetSize;
			ASSERT_EQ(solver->solve(nullptr), Status::Success);
			const double error = scene.relativeError();
			std::cout << c.name << ": relative error to the phantom " << error << " after " << iterations << " iteration(s)" << std::endl;
			if (iterations == 1)
				first = error;
			else
				EXPECT_LT(error, first);
		}
	}
}

// 32³ ball from 60 views: the data term falls from the first to the fifth iteration and the central mean
// comes within 2 % of the ball's value (measured 0.2 %; 4.7 % low after the first iteration).
TEST_F(PhantomReconstruction, SartReachesTheBallValue)
{
	PhantomScene scene(32, 60, 48);
	double firstObjective = 0.0;
	for (const int iterations : {1, 5})
	{
		SART sart(*scene.problem);
		sart.maxIterations = iterations;
		sart.subsetSize = 10;
		ASSERT_EQ(sart.solve(nullptr), Status::Success);
		const double objective = scene.problem->eval(*scene.x);
		std::cout << "SART: data term " << objective << ", central mean " << scene.centralMean() << ", relative error "
				  << scene.relativeError() << " after " << iterations << " iteration(s)" << std::endl;
		if (iterations == 1)
			firstObjective = objective;
		else
		{
			EXPECT_LT(objective, firstObjective);
			EXPECT_NEAR(scene.centralMean(), kPhantomReconstructionTestMu, 0.02 * kPhantomReconstructionTestMu);
		}
	}
}

namespace
{
	/// A 12³ volume of 1 mm under a detector only 4 rows high: the slices beyond |z| = 3 mm are reached by
	/// no ray of any view.
	struct ThinScan
	{
		CircularScan scan;
		std::unique_ptr<SharedImageSet> x, b;

		explicit ThinScan(int views = 12)
		{
			scan.frames = views;
			scan.width = 24;
			scan.height = 4;
			scan.pixel = 1.0;
			x = makePhantom(12, 1.0, Ellipsoid(), 0.0);
			b = scan.makeProjections();
		}
		static bool unreached(size_t k) { return std::abs(int(k / 144) - 5.5) > 3.0; }
		static bool interior(size_t k)
		{
			const double i = int(k % 12) - 5.5, j = int((k / 12) % 12) - 5.5, l = int(k / 144) - 5.5;
			return std::abs(l) < 1.0 && std::hypot(i, j) < 3.0;
		}
	};
}

// b = A 2 and one MLEM iteration without subsets from 1: every ratio is 2, so the interior becomes 2;
// voxels no ray reaches keep their start value.
TEST_F(PhantomReconstruction, MlemDoublesAVolumeProjectedFromTwo)
{
	ThinScan t;
	auto twos = makePhantom(12, 1.0, Ellipsoid(), 0.0);
	ImageMath::Array<SharedImageSet>(twos.get()).assign(ImageMath::Scalar<double>(2.0));
	ASSERT_EQ(GlCBCTProjector(*twos, *t.b).apply(*twos, *t.b), Status::Success);
	LeastSquaresProblem problem(*t.x, std::make_unique<GlCBCTProjector>(*t.x, *t.b), *t.b);
	MLEM mlem(problem);
	mlem.maxIterations = 1;
	mlem.subsetSize = t.scan.frames;
	ASSERT_EQ(mlem.solve(nullptr), Status::Success);
	const std::vector<double> v = OpTest::values(*t.x, 0);
	int interior = 0;
	for (size_t k = 0; k < v.size(); ++k)
	{
		if (ThinScan::unreached(k))
		{
			EXPECT_EQ(v[k], 1.0) << "voxel " << k;
		}
		if (ThinScan::interior(k))
		{
			EXPECT_NEAR(v[k], 2.0, 1e-3) << "voxel " << k;
			++interior;
		}
	}
	EXPECT_GT(interior, 20);
}

// Plain MLEM on projections of a positive volume: non-negative throughout, and the Kullback–Leibler
// divergence of the data from the model falls with every iteration.
TEST_F(PhantomReconstruction, MlemLowersTheKullbackLeiblerDivergence)
{
	PhantomScene scene(16, 20, 24);
	auto truth = makePhantom(16, scene.spacing, scene.ball, 0.5);
	ImageMath::Array<SharedImageSet> t(truth.get());
	t = t + 0.1;
	ASSERT_EQ(GlCBCTProjector(*truth, *scene.b).apply(*truth, *scene.b), Status::Success);
	auto model = scene.scan.makeProjections();
	const GlCBCTProjector A(*scene.x, *scene.b);
	const auto divergence = [&] {
		EXPECT_EQ(A.apply(*scene.x, *model), Status::Success);
		double kl = 0.0;
		for (int f = 0; f < scene.b->size(); ++f)
		{
			const std::vector<double> b = OpTest::values(*scene.b, f), ax = OpTest::values(*model, f);
			for (size_t k = 0; k < b.size(); ++k)
				if (ax[k] > 0.0)
					kl += (b[k] > 0.0 ? b[k] * std::log(b[k] / ax[k]) : 0.0) - b[k] + ax[k];
		}
		return kl;
	};
	MLEM mlem(*scene.problem);
	mlem.maxIterations = 1;
	mlem.subsetSize = scene.scan.frames;
	double previous = 0.0;
	for (int i = 0; i < 4; ++i)
	{
		if (i == 1)
			static_cast<Initializer&>(*mlem.eventHandlers()[0]).initialization = Initializer::None;
		ASSERT_EQ(mlem.solve(nullptr), Status::Success);
		const std::vector<double> v = OpTest::values(*scene.x, 0);
		EXPECT_GE(*std::min_element(v.begin(), v.end()), 0.0);
		const double kl = divergence();
		std::cout << "MLEM: Kullback-Leibler divergence " << kl << " after " << i + 1 << " iteration(s)" << std::endl;
		if (i > 0)
		{
			EXPECT_LT(kl, previous);
		}
		previous = kl;
	}
}

// Voxels that no ray reaches keep their value through SART, and the selections of the volume and the
// projections are as before the solve.
TEST_F(PhantomReconstruction, SartLeavesUnreachedVoxelsAndSelectionsAlone)
{
	ThinScan t;
	for (int i = 0; i < t.scan.frames; ++i)
		OpTest::setValues(*t.b, i, std::vector<double>(96, 1.0 + 0.1 * i));
	LeastSquaresProblem problem(*t.x, std::make_unique<GlCBCTProjector>(*t.x, *t.b), *t.b);
	SART sart(problem);
	sart.maxIterations = 2;
	sart.subsetSize = 4;
	static_cast<Initializer&>(*sart.eventHandlers()[0]).initialization = Initializer::None;
	OpTest::setValues(*t.x, 0, std::vector<double>(1728, 7.0));
	const Selection volumeSelection({0});
	const Selection projectionSelection({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
	t.x->setSelection(volumeSelection);
	t.b->setSelection(projectionSelection);
	ASSERT_EQ(sart.solve(nullptr), Status::Success);
	EXPECT_EQ(t.x->selection(), volumeSelection);
	EXPECT_EQ(t.b->selection(), projectionSelection);
	const std::vector<double> v = OpTest::values(*t.x, 0);
	int changed = 0;
	for (size_t k = 0; k < v.size(); ++k)
	{
		if (ThinScan::unreached(k))
		{
			EXPECT_EQ(v[k], 7.0) << "voxel " << k;
		}
		changed += ThinScan::interior(k) && v[k] != 7.0;
	}
	EXPECT_GT(changed, 20);
}
