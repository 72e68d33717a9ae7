#pragma once

#include "ct/registry/Factory.h"
#include "ct/registry/Singleton.h"

#include <functional>
#include <memory>
#include <optional>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// The four process-wide registries of kinds made by id. Each is reached through
	/// Singleton<...>::instance(); the aliases only spell out the constructor arguments of each family.
	/// Domain set, range set.
	using LinearOperatorFactory = Factory<LinearOperator, const SharedImageSet&, const SharedImageSet&>;
	/// Solution set x, operator A (handed over to the problem), measured set b.
	using OptimizationProblemFactory =
		Factory<OptimizationProblem, SharedImageSet&, std::unique_ptr<LinearOperator>, SharedImageSet&>;
	/// The problem to solve (borrowed; it must outlive the solver).
	using SolverFactory = Factory<Solver, OptimizationProblem&>;
	/// Optionally the projection set whose current geometry a new generator starts from.
	using GeometryGeneratorFactory =
		Factory<GeometryGenerator, std::optional<std::reference_wrapper<const SharedImageSet>>>;
}
