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
	const double kMu = 0.5;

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
			truth = makePhantom(n, spacing, ball, kMu);
			x = makePhantom(n, spacing, ball, 0.0);
			b = scan.makeProjections(PixelType::Float, false, [&](int i, size_t k) {
				const int u = int(k % size_t(scan.width)), v = int(k / size_t(scan.width));
				return kMu * ball.chord(scan.source(i), scan.pixelPoint(i, u, v));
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
		int iterations;
	};
}

// Each solver from its default start: the error after the last iteration is below the error after the first.
TEST_F(PhantomReconstruction, ErrorDecreasesForEverySolver)
{
	const SolverCase cases[] = {
		{"SART", [](OptimizationProblem& p) { return std::make_unique<SART>(p); }, 4},
		{"MLEM", [](OptimizationProblem& p) { return std::make_unique<MLEM>(p); }, 4},
		{"MLEM3", [](OptimizationProblem& p) { return std::make_unique<MLEM>(p); }, 3},
		{"MLEMall", [](OptimizationProblem& p) { auto m = std::make_unique<MLEM>(p); return m; }, 6},
		{"CG", [](OptimizationProblem& p) { return std::make_unique<CG>(p); }, 4},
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
				os->subsetSize = std::string(c.name) == "MLEMall" ? 20 : 5;
			ASSERT_EQ(solver->solve(nullptr), Status::Success);
			const double error = scene.relativeError();
			std::cout << c.name << ": relative error " << error << " after " << iterations << " iteration(s)" << std::endl;
			{
				const std::vector<double> v = OpTest::values(*scene.x, 0);
				std::cout << " centre " << scene.centralMean() << " max " << *std::max_element(v.begin(), v.end()) << " min " << *std::min_element(v.begin(), v.end()) << std::endl;
			}
			if (iterations == 1)
				first = error;
			else
				EXPECT_LT(error, first);
		}
	}
}
