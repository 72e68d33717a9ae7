#pragma once

#include "ct/registry/Registries.h"
#include "ct/registry/Singleton.h"
#include "ct/reconstruction/solvers/Solver.h"

#include <concepts>
#include <memory>
#include <string>

namespace Ostrelan::CT
{
	/// Registers the solver class T under id in the solver registry: the creator makes a new T on the given
	/// problem, the compatibility test is T::isCompatible when T declares one (every problem otherwise).
	template <typename T>
	void registerSolver(const std::string& id)
	{
		SolverFactory::CompatibilityTest test;
		if constexpr (requires(const OptimizationProblem& p) { { T::isCompatible(p) } -> std::convertible_to<bool>; })
			test = [](OptimizationProblem& problem) { return T::isCompatible(problem); };
		Singleton<SolverFactory>::instance().template registerType<T>(
			id, [](OptimizationProblem& problem) { return std::make_unique<T>(problem); }, std::move(test));
	}
}
