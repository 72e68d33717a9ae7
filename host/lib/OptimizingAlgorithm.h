#pragma once

#include "host/lib/Algorithm.h"
#include "host/lib/CostFunction.h"

#include <memory>

namespace Ostrelan
{
	class Optimizer;

	/// An algorithm that is itself the cost function of an optimiser it holds. The optimiser is shared
	/// (the host may hand one optimiser to several algorithms); it may be absent. Derived classes supply
	/// their default optimiser.
	class OptimizingAlgorithm : public Algorithm, public CostFunction
	{
	public:
		OptimizingAlgorithm() = default;
		~OptimizingAlgorithm() override;

		std::shared_ptr<Optimizer> optimizer() const { return m_optimizer; }
		/// Replaces the optimiser; it receives this algorithm's progress.
		void setOptimizer(std::shared_ptr<Optimizer> optimizer);

		/// Also hands the progress to the optimiser.
		void setProgress(Progress* progress) override;

		/// Reads the algorithm's settings, then the optimiser's from the sub-block "Optimizer" (when both
		/// exist).
		void configure(const Properties* properties) override;
		/// Writes the algorithm's settings and the optimiser's under the sub-block "Optimizer".
		void configuration(Properties* properties) const override;

	protected:
		virtual std::shared_ptr<Optimizer> createDefaultOptimizer() const = 0;

	private:
		std::shared_ptr<Optimizer> m_optimizer;
	};
}
