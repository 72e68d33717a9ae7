#pragma once

#include "ct/reconstruction/frontend/AlgorithmReconstructionDecoratorInterface.h"
#include "ct/reconstruction/frontend/ReconstructionAlgorithm.h"

#include "host/core/SubProperty.h"
#include "host/lib/Algorithm.h"
#include "host/lib/OptimizingAlgorithm.h"

#include <memory>

namespace Ostrelan
{
	class Data;
	class Progress;
	class Properties;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// Base of the algorithms that run a reconstruction as one of their steps, over the host base class
	/// (`Algorithm`, or `OptimizingAlgorithm` for algorithms an optimiser drives through a cost function).
	/// It embeds a `ReconstructionAlgorithm` on the projection set, prepared for filtered back-projection
	/// (problem "LeastSquaresProblem", solver "FDK" with "subsetSize" 100), and keeps it as the hidden
	/// sub-property "reconAlgorithm", so its settings are stored with the decorator's and every change of
	/// them is a change of "reconAlgorithm". A derived algorithm runs it with its `compute`, reads the volume
	/// with its `reconstruction` and sets its own status and output: the embedded status and output are not
	/// passed on. Built on an empty projection set there is no embedded reconstruction
	/// ("Invalid cone-beam data configuration").
	template <typename Base>
	class AlgorithmReconstructionDecorator : public Base, public AlgorithmReconstructionDecoratorInterface
	{
	public:
		/// Borrows the projections.
		explicit AlgorithmReconstructionDecorator(SharedImageSet& projections);
		/// Takes the projections over (not null); they are destroyed before the embedded reconstruction.
		explicit AlgorithmReconstructionDecorator(std::unique_ptr<SharedImageSet> projections);
		~AlgorithmReconstructionDecorator() override;

		/// Reads the base's settings, the embedded reconstruction's among them.
		void configure(const Properties* properties) override;
		/// Writes the base's settings; "reconAlgorithm" and "Optimizer" are hidden.
		void configuration(Properties* properties) const override;
		/// Also hands the progress to the embedded reconstruction.
		void setProgress(Progress* progress) override;
		/// False for the embedded reconstruction's output as well.
		bool survivesDataDeletion(const Data* data) const override;

		ReconstructionAlgorithm* getReconAlgorithm() override { return p_reconAlgorithm.get(); }

		/// The solver the embedded reconstruction starts with, and its subset size.
		static constexpr const char* kDefaultProblem = "LeastSquaresProblem";
		static constexpr const char* kDefaultSolver = "FDK";
		static constexpr int kDefaultSubsetSize = 100;

	protected:
		/// Gives the embedded reconstruction a grid of the same extent with `voxelsPerAxis` voxels per axis,
		/// at the world origin with the world's axes: searches that reconstruct at every evaluation work on
		/// it. Nothing happens without an embedded reconstruction.
		void useCoarseGrid(int voxelsPerAxis);

		SubProperty<std::unique_ptr<ReconstructionAlgorithm>> p_reconAlgorithm{"reconAlgorithm", nullptr, this};
		SharedImageSet& m_projections;

	private:
		std::unique_ptr<SharedImageSet> m_ownedProjections;
	};
}

namespace Ostrelan::CT
{
	// The two forms are compiled once, in AlgorithmReconstructionDecorator.cpp.
	extern template class AlgorithmReconstructionDecorator<Algorithm>;
	extern template class AlgorithmReconstructionDecorator<OptimizingAlgorithm>;
}
