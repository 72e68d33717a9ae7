/*
 * Wraps a host algorithm base around an embedded reconstruction, forwarding progress to it and
 * letting it veto data deletion. The constructor creates and prepares that reconstruction;
 * settings then travel through the base class, which handles it as a sub-property. With an empty
 * projection set the pointer stays null, so later methods test it before use.
 */
#include "ct/reconstruction/frontend/AlgorithmReconstructionDecorator.h"

#include "ct/reconstruction/fdk/FDK.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/Algorithm.h"
#include "host/lib/OptimizingAlgorithm.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT
{
	namespace
	{
		/// Hides a sub-block of the settings from a generic panel, keeping its other attributes.
		void hideBlock(Properties& properties, const std::string& name)
		{
			Properties* block = properties.subProperties(name, false);
			if (!block)
				return;
			Properties::Attributes attributes = block->attributes();
			attributes.emplace_back("hidden", "true");
			block->setAttributes(attributes);
		}
	}

	template <typename Base>
	AlgorithmReconstructionDecorator<Base>::AlgorithmReconstructionDecorator(SharedImageSet& projections)
		: m_projections(projections)
	{
		if (projections.empty())
		{
			LOG_ERROR("", "Invalid cone-beam data configuration");
			return;
		}
		p_reconAlgorithm.setValue(std::make_unique<ReconstructionAlgorithm>(projections, nullptr));
		ReconstructionAlgorithm& reconstruction = *p_reconAlgorithm;
		// Problem before solver: a problem change resets the solver to "none", and a solver can
		// only be made on an existing problem. Swapped, the solver choice would be lost.
		reconstruction.p_problem = std::string(kDefaultProblem);
		reconstruction.p_solver = std::string(kDefaultSolver);
		// The solver exists only once its name is set; the cast gives null for any other solver,
		// which then keeps its own settings.
		if (auto* fdk = dynamic_cast<FDK*>(reconstruction.solver()))
			fdk->subsetSize = kDefaultSubsetSize;
	}

	template <typename Base>
	AlgorithmReconstructionDecorator<Base>::AlgorithmReconstructionDecorator(std::unique_ptr<SharedImageSet> projections)
		: AlgorithmReconstructionDecorator(*projections)
	{
		// The delegated constructor has already bound references to the set; moving the pointer
		// leaves the set itself in place, so they stay valid.
		m_ownedProjections = std::move(projections);
	}

	template <typename Base>
	AlgorithmReconstructionDecorator<Base>::~AlgorithmReconstructionDecorator() = default;

	template <typename Base>
	void AlgorithmReconstructionDecorator<Base>::configure(const Properties* properties)
	{
		if (properties)
			Base::configure(properties);
	}

	template <typename Base>
	void AlgorithmReconstructionDecorator<Base>::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		Base::configuration(properties);
		// Hidden only after the base has written its blocks, since a block not there yet is
		// skipped.
		hideBlock(*properties, p_reconAlgorithm.name());
		hideBlock(*properties, "Optimizer");
	}

	template <typename Base>
	void AlgorithmReconstructionDecorator<Base>::setProgress(Progress* progress)
	{
		Base::setProgress(progress);
		if (ReconstructionAlgorithm* reconstruction = p_reconAlgorithm.get())
			reconstruction->setProgress(progress);
	}

	template <typename Base>
	bool AlgorithmReconstructionDecorator<Base>::survivesDataDeletion(const Data* data) const
	{
		if (const ReconstructionAlgorithm* reconstruction = p_reconAlgorithm.get();
			reconstruction && !reconstruction->survivesDataDeletion(data))
			return false;
		return Base::survivesDataDeletion(data);
	}

	template <typename Base>
	void AlgorithmReconstructionDecorator<Base>::useCoarseGrid(int voxelsPerAxis)
	{
		ReconstructionAlgorithm* reconstruction = p_reconAlgorithm.get();
		if (!reconstruction)
			return;
		ImageDescriptorWorld grid = reconstruction->volumeDescriptor();
		const Eigen::Vector3i dims = grid.dimensions();
		Eigen::Vector3d spacing = grid.spacing;
		// Keeps the extent: 512 voxels of 0.5 become 128 of 0.5 * 512 / 128 = 2.0, both 256 long.
		for (int k = 0; k < 3; ++k)
			spacing[k] *= dims[k] / double(voxelsPerAxis);
		grid.setDimensions(Eigen::Vector3i::Constant(voxelsPerAxis), false);
		grid.setSpacing(spacing, true);
		grid.setMatrixToWorld(Eigen::Matrix4d::Identity());
		// Deferred: the grid is only marked as changed, and the volume is rebuilt at the next
		// compute.
		reconstruction->setVolumeDescriptor(grid, true);
	}

	// The member definitions are visible only here, so another base needs its own line here.
	template class AlgorithmReconstructionDecorator<Algorithm>;
	template class AlgorithmReconstructionDecorator<OptimizingAlgorithm>;
}
