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
	/// It reports `result`, and remembers the progress it was given. Each solver made carries its own serial
	/// number, so that a test tells a solver made anew from one kept (an address may be reused).
	class ProbeSolver : public Solver
	{
	public:
		explicit ProbeSolver(OptimizationProblem& problem)
			: Solver(problem)
			, serial(++made)
		{
		}

		inline static int made = 0;
		const int serial;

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

	inline const char* const kAnyProblem = "TestAnyProblem";
	inline const char* const kLeastSquaresOnly = "TestLeastSquaresOnly";

	/// The plug-in's registries plus the test solvers.
	inline void ensureRegistries()
	{
		PluginTest::ensurePlugin();
		auto& solvers = Singleton<SolverFactory>::instance();
		if (!solvers.hasType(kAnyProblem))
		{
			registerSolver<ProbeSolver>(kAnyProblem);
			registerSolver<LeastSquaresOnlySolver>(kLeastSquaresOnly);
		}
	}
}
