#pragma once

#include "host/core/Parameter.h"
#include "host/core/Signal.h"
#include "host/lib/OptimizingAlgorithm.h"

#include <memory>
#include <string>

namespace Ostrelan
{
	class ParameterWrapperBase;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// Base of the algorithms that improve the modern (generator) geometry of a cone-beam projection set.
	/// It installs a geometry generator of the kind named by "generatorId" in the set's metadata (a snapshot
	/// of the current geometry first, the new generator selected), exposes the selected generator's
	/// optimisable parameters to the optimiser through a parameter wrapper, and runs the optimiser once over
	/// the selected frames, or frame by frame with "sequentialMode". The subclass supplies the cost: its
	/// evaluate writes x through `parameterWrapper()` and returns the cost of the resulting geometry.
	///
	/// The optimiser maximises. After a run the geometry holds the optimiser's best point (never the last
	/// trial). Messages go to the log with the empty category.
	class GeometryGeneratorOptimizingAlgorithm : public OptimizingAlgorithm, public SignalReceiver
	{
	public:
		explicit GeometryGeneratorOptimizingAlgorithm(SharedImageSet* projections);
		~GeometryGeneratorOptimizingAlgorithm() override;

		/// Status 1 while running and when nothing could be optimised (no optimiser, no selected generator),
		/// 0 after a run, 3 when the sequential walk was cancelled (the frames done keep their results).
		void compute() override;

		/// The wrapper of the selected generator made by the last compute (null before).
		ParameterWrapperBase* parameterWrapper() const { return m_wrapper.get(); }
		/// The metadata key of the generator this algorithm added (empty when none).
		const std::string& addedGeneratorKey() const { return m_addedKey; }

		Parameter<std::string> p_generatorId{"generatorId", "none", this};
		Parameter<bool> p_sequentialMode{"sequentialMode", false, this};

	protected:
		/// A maximising BOBYQA optimiser over the selected generator's parameters; null (with an error)
		/// for legacy geometry or without a selected generator, null silently for "generatorId" "none".
		std::shared_ptr<Optimizer> createDefaultOptimizer() const override;

		SharedImageSet* projections() const { return m_projections; }

	private:
		void onGeneratorChosen();
		/// Runs the optimiser from the wrapper's current values and writes its best point back.
		void optimizeWrapped();

		std::unique_ptr<ParameterWrapperBase> m_wrapper;
		SharedImageSet* m_projections = nullptr;
		std::string m_addedKey;
	};
}
