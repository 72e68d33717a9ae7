#pragma once

#include "host/core/Parameter.h"
#include "host/core/SubProperty.h"
#include "host/lib/Algorithm.h"

#include <Eigen/Core>

#include <memory>

namespace Ostrelan
{
	class DataList;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	class LinearOperator;

	/// Forward-projects a volume into a cone-beam projection set with the GPU cone-beam projector held in
	/// "Projector", optionally into a new copy of the projection set ("createNew") and optionally after
	/// replacing the volume by a test ball ("createBall": 1 where the voxel index lies closer than 4 to
	/// half the volume's dimensions, else 0, in original intensities).
	///
	/// The status says how the run went: 0 success, 2 for a volume set without image, otherwise the
	/// projector's failure; a failed run keeps no copy.
	class ConeBeamForwardAlgorithm : public Algorithm
	{
	public:
		/// Not listed in the catalogue; the id serves a registration by hand.
		static constexpr const char* kId = "ConeBeamForwardAlgorithm";

		ConeBeamForwardAlgorithm(SharedImageSet& projections, SharedImageSet& volume);
		~ConeBeamForwardAlgorithm() override;

		/// Two items: a volume (kind 2, else 4) and 2-D projections (kind 3, else 1) carrying cone-beam
		/// metadata.
		static bool createCompatible(const DataList& data, Algorithm** out);

		void compute() override;
		/// The copy made by the last compute, or an empty entry when none is held.
		OwningDataList takeOutput() override;

		/// Centre of the test ball: half the dimensions of the volume's first image, in voxels.
		static Eigen::Vector3d ballCentre(const SharedImageSet& volume);
		/// Overwrites every selected image of the volume with the test ball.
		static void createBall(SharedImageSet& volume, const Eigen::Vector3d& centre);

		Parameter<bool> p_createNew{"createNew", true, this};
		Parameter<bool> p_createBall{"createBall", false, this};
		SubProperty<std::unique_ptr<LinearOperator>> p_projector{"Projector", nullptr, this};

	private:
		std::unique_ptr<SharedImageSet> m_output;
		SharedImageSet* m_projections = nullptr;
		SharedImageSet* m_volume = nullptr;
	};
}
