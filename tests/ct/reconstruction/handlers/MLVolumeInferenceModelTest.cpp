/*
 * Checks a solve that ends with a trained model applied to the solution, using a small box-filter
 * model saved to a temporary directory. The same deterministic problem is solved three times:
 * plainly for a reference, with the model handler while no model runner is registered, and again
 * once it is. The second result must equal the reference exactly, and the third must equal the
 * filter computed by loops from that reference. The order matters, because registration changes a
 * registry shared by the whole process.
 */
#include "tests/ct/reconstruction/solvers/SolverTestUtils.h"
#include "tests/support/torchmodels/TorchTestModels.h"

#include "ct/reconstruction/handlers/MLVolumeInference.h"
#include "ct/reconstruction/solvers/SQS.h"
#include "host/core/Log.h"
#include "host/lib/AlgorithmFactory.h"
#include "host/lib/FactoryRegistry.h"
#include "host/ml/MachineLearningModelAlgorithm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include <unistd.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::SolverTest;

namespace
{
	/// SQS with a model run appended to its handler chain.
	class SQSWithModel : public SQS
	{
	public:
		SQSWithModel(OptimizationProblem& problem, const std::string& config)
			: SQS(problem)
		{
			// The End target makes the model run once, after the last iteration, so the solver
			// never iterates on filtered values.
			appendHandler(std::make_unique<MLVolumeInference>(config, EventHandler::Event{EventHandler::End, -1, -1}));
		}
	};

	/// The same small least-squares solve each time: x 4 × 4, four 2 × 2 projections, a diagonally dominant matrix.
	struct SmallSolve
	{
		std::unique_ptr<SharedImageSet> x = OpTest::makeSet(1, 4, 4, 1);
		std::unique_ptr<SharedImageSet> b = TestSets::makeProjections(4, 2, 2);
		Eigen::MatrixXf m = Eigen::MatrixXf(16, 16);
		// Declared last, so it is destroyed before the images it was built on.
		std::unique_ptr<LeastSquaresProblem> problem;

		SmallSolve()
		{
			// The fixed seed gives each instance identical data, without which the solutions could
			// not be compared for equality.
			std::mt19937 rng(11);
			// Projections of a positive volume of values around 10, so that the model's ReLU keeps most voxels.
			for (int i = 0; i < 4; ++i)
			{
				std::vector<double> v = OpTest::randomValues(4, rng);
				for (double& e : v)
					e = 10.0 + 5.0 * e;
				OpTest::setValues(*b, i, v);
			}
			for (int r = 0; r < 16; ++r)
				for (int c = 0; c < 16; ++c)
					m(r, c) = r == c ? 2.f : 0.1f * float(OpTest::randomValues(1, rng)[0]);
			problem = std::make_unique<LeastSquaresProblem>(*x, std::make_unique<MatrixLinearOperator>(*x, *b, m), *b);
		}

		template <typename S>
		std::vector<double> solve(S& solver)
		{
			solver.maxIterations = 3;
			solver.subsetSize = 2;
			EXPECT_EQ(solver.solve(nullptr), Status::Success);
			return OpTest::values(*x, 0);
		}
	};
}

TEST(MLVolumeInferenceModel, SolveEndsWithTheBoxModelOrKeepsTheSolutionWithoutIt)
{
	const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ostrelan-ml-solve-" + std::to_string(::getpid()));
	std::filesystem::create_directories(dir);
	ASSERT_TRUE(TestModels::save(TestModels::Model::Box, (dir / "box.pt").string()));
	const std::string config = (dir / "box.cfg").string();
	// The temporary stream closes at the end of this statement, so the file is complete before a
	// handler reads it. The model is named without a directory and lies beside the configuration.
	std::ofstream(config) << "\"Model\" {\n\"modelFile\" = \"box.pt\"\n}\n";

	SmallSolve plain;
	SQS plainSolver(*plain.problem);
	const std::vector<double> reference = plain.solve(plainSolver);

	// Nothing registered: the handler says so and the solution stays.
	{
		// Has to come before the registration below, after which the runner would be found.
		SmallSolve s;
		SQSWithModel solver(*s.problem, config);
		LogRecorder log;
		EXPECT_EQ(s.solve(solver), reference);
		EXPECT_TRUE(log.contains("Failed to find 'Apply Machine Learning Model'"));
	}

	ML::registerAlgorithms();
	SmallSolve s;
	SQSWithModel solver(*s.problem, config);
	const std::vector<double> filtered = s.solve(solver);
	// The box model by a plain loop: 27-point mean with zero padding (one slice), × 2, − 1, max(0, ·).
	for (int y = 0; y < 4; ++y)
		for (int x = 0; x < 4; ++x)
		{
			// Neighbours outside the slice count as 0 but the divisor stays 27. In a volume of
			// constant 10, an inner voxel sums 9 neighbours and gives 90 / 27 * 2 - 1 = 5.67, a
			// corner sums 4 and gives 1.96.
			double sum = 0.0;
			for (int j = -1; j <= 1; ++j)
				for (int i = -1; i <= 1; ++i)
					if (x + i >= 0 && x + i < 4 && y + j >= 0 && y + j < 4)
						sum += double(float(reference[size_t((y + j) * 4 + x + i)]));
			EXPECT_NEAR(filtered[size_t(y * 4 + x)], std::max(0.0, sum / 27.0 * 2.0 - 1.0), 1e-5) << x << " " << y;
		}

	EXPECT_GT(std::count_if(filtered.begin(), filtered.end(), [](double v) { return v > 0.0; }), 4) << "the ReLU leaves values to compare";

	// Takes the runner out of the shared registry again, since a later test in this process may
	// expect to find none.
	for (AlgorithmFactory* factory : FactoryRegistry::get().algorithmFactories())
		if (factory->algorithmDescriptor("ML.MachineLearningModel"))
			FactoryRegistry::get().removeAlgorithmFactory(factory);
	std::filesystem::remove_all(dir);
}
