#pragma once

#include "ct/reconstruction/problems/LeastSquaresProblem.h"
#include "ct/reconstruction/solvers/Solver.h"
#include "ct/reconstruction/solvers/SolverRegistration.h"
#include "ct/registry/Registries.h"
#include "ct/registry/Singleton.h"
#include "host/core/Parameter.h"
#include "tests/ct/PluginTestUtils.h"

#include <string>

namespace Ostrelan::CT::FrontEndTest
{
	/// A solver whose run is the start event alone: the Initializer writes `startValue` into the solution.
	/// It reports `result`, and remembers the progress it was given.
	class ProbeSolver : public Solver
	{
	public:
		explicit ProbeSolver(OptimizationProblem& problem)
			: Solver(problem)
		{
		}

		float defaultInitValue() const override { return startValue; }

		inline static float startValue = 2.5f;
		inline static Status result = Status::Success;
		inline static Progress* lastProgress = nullptr;
		inline static int runs = 0;

		Parameter<int> p_probeKey{"probeKey", 7, this};

	private:
		Status solveImpl(Progress* progress) override
		{
			lastProgress = progress;
			++runs;
			return result;
		}
	};

	/// Fits only the plain least-squares problem.
	class LeastSquaresOnlySolver : public ProbeSolver
	{
	public:
		using ProbeSolver::ProbeSolver;
		static bool isCompatible(const OptimizationProblem& problem)
		{
			return dynamic_cast<const LeastSquaresProblem*>(&problem) != nullptr;
		}
	};

	/// Stands in for the filtered back-projection solver where the real one is not built: its subset
	/// size is the key the decorators set.
	class StandInFdk : public LeastSquaresOnlySolver
	{
	public:
		using LeastSquaresOnlySolver::LeastSquaresOnlySolver;
		Parameter<int> p_subsetSize{"subsetSize", 1, this};
	};

	inline const char* const kAnyProblem = "TestAnyProblem";
	inline const char* const kLeastSquaresOnly = "TestLeastSquaresOnly";

	/// The plug-in's registries plus the test solvers (and "FDK" when the plug-in has none).
	inline void ensureRegistries()
	{
		PluginTest::ensurePlugin();
		auto& solvers = Singleton<SolverFactory>::instance();
		if (!solvers.hasType(kAnyProblem))
		{
			registerSolver<ProbeSolver>(kAnyProblem);
			registerSolver<LeastSquaresOnlySolver>(kLeastSquaresOnly);
		}
		if (!solvers.hasType("FDK"))
			registerSolver<StandInFdk>("FDK");
	}
}
