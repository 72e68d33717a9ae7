#pragma once

#include "ct/registration/XRay2D3DRegistrationAlgorithm.h"
#include "ct/simulation/SyntheticCTFromMeshAlgorithm.h"

#include "host/lib/Algorithm.h"

#include <memory>

namespace Ostrelan
{
	class Mesh;
}

namespace Ostrelan::CT
{
	/// Registers a surface mesh to X-ray shots: the mesh is rendered once, at construction, into a
	/// synthetic CT volume (default settings of SyntheticCTFromMeshAlgorithm), and an X-ray 2D/3D
	/// registration on the shots and that volume does the work; running this algorithm runs it.
	/// The algorithm registers no settings of its own (its controller drives regAlg()).
	class Mesh2D3DRegistrationAlgorithm : public Algorithm
	{
	public:
		static constexpr const char* kId = "Mesh2D3DRegistration";
		static constexpr const char* kMenuPath = "CT;Mesh 2D-3D Registration";

		/// The shots and the mesh are borrowed. When the synthetic CT cannot be rendered there is no inner
		/// registration and the algorithm is incomplete (see complete()).
		Mesh2D3DRegistrationAlgorithm(SharedImageSet& shots, Mesh& mesh);
		~Mesh2D3DRegistrationAlgorithm() override;

		/// Exactly two items: one mesh and one X-ray image set (any kind).
		static bool createCompatible(const DataList& data, Algorithm** output);

		/// Runs the inner registration and takes over its status (2 for an incomplete algorithm).
		void compute() override;
		/// The synthetic CT while this algorithm still owns it, then the inner registration's output.
		OwningDataList takeOutput() override;
		bool survivesDataDeletion(const Data* data) const override;

		/// Whether the synthetic CT was rendered and the inner registration built on it.
		bool complete() const { return m_registration && m_registration->complete(); }
		/// The inner registration; only valid when the synthetic CT could be rendered (registration() is
		/// null otherwise).
		XRay2D3DRegistrationAlgorithm& regAlg() { return *m_registration; }
		XRay2D3DRegistrationAlgorithm* registration() { return m_registration.get(); }
		SyntheticCTFromMeshAlgorithm& syntheticCTFromMeshAlgorithm() { return m_synthetic; }
		/// The synthetic CT volume the inner registration works on (null when none was rendered).
		SharedImageSet* syntheticCT() const { return m_volume; }

	private:
		// Released in reverse order: the inner registration, the synthetic-CT algorithm, the synthetic CT.
		std::unique_ptr<SharedImageSet> m_syntheticCT;
		SyntheticCTFromMeshAlgorithm m_synthetic;
		std::unique_ptr<XRay2D3DRegistrationAlgorithm> m_registration;
		SharedImageSet* m_volume = nullptr;
	};
}
