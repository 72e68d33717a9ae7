/*
 * Registers a mesh to X-ray shots by rendering it to a volume in the constructor and handing that
 * volume to an inner 2D/3D registration. Running, status, progress and output are then passed
 * through to the inner algorithm, which does not exist if rendering failed. The volume is used
 * through a plain pointer, while its ownership moves from the rendering algorithm to this object
 * and finally to whoever takes the output.
 */
#include "ct/registration/Mesh2D3DRegistrationAlgorithm.h"

#include "host/core/Log.h"
#include "host/lib/DataList.h"
#include "host/lib/Mesh.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT
{
	Mesh2D3DRegistrationAlgorithm::Mesh2D3DRegistrationAlgorithm(SharedImageSet& shots, Mesh& mesh)
		: m_synthetic(&mesh, nullptr)
	{
		m_synthetic.compute();
		m_volume = m_synthetic.status() == Success ? m_synthetic.target() : nullptr;
		if (!m_volume)
		{
			LOG_ERROR(XRay2D3DRegistrationAlgorithm::kCategory, "The synthetic CT of the mesh could not be rendered");
			return;
		}
		m_registration = std::make_unique<XRay2D3DRegistrationAlgorithm>(shots, *m_volume);
		// The same set object the registration works on; owned here until handed over.
		m_syntheticCT = m_synthetic.takeOutput().extractFirstImage();
	}

	Mesh2D3DRegistrationAlgorithm::~Mesh2D3DRegistrationAlgorithm()
	{
		// The inner registration works on the synthetic volume, so it goes before the members that
		// may own that volume.
		m_registration.reset();
	}

	bool Mesh2D3DRegistrationAlgorithm::createCompatible(const DataList& data, Algorithm** output)
	{
		if (data.size() != 2)
			return false;
		const std::vector<Mesh*> meshes = data.getSurfaces();
		const std::vector<SharedImageSet*> shots = data.getImages(Data::AnyKind, Data::XRay);
		if (meshes.size() != 1 || !meshes[0] || shots.size() != 1 || !shots[0])
			return false;
		// Without an output pointer only the types are checked and nothing is rendered, so a
		// positive answer does not promise that construction will succeed.
		if (output)
		{
			auto algorithm = std::make_unique<Mesh2D3DRegistrationAlgorithm>(*shots[0], *meshes[0]);
			if (!algorithm->complete())
				return false;
			*output = algorithm.release();
		}
		return true;
	}

	void Mesh2D3DRegistrationAlgorithm::compute()
	{
		if (!m_registration)
		{
			setStatus(InvalidInput);
			return;
		}
		if (progress())
			m_registration->setProgress(progress());
		m_registration->compute();
		setStatus(m_registration->status());
	}

	OwningDataList Mesh2D3DRegistrationAlgorithm::takeOutput()
	{
		OwningDataList out;
		// Moving leaves the pointer null, so a second call does not add the volume again. The
		// inner registration keeps using the set, now owned by the receiver.
		if (m_syntheticCT)
			out.add(std::move(m_syntheticCT));
		if (m_registration)
		{
			OwningDataList inner = m_registration->takeOutput();
			while (std::unique_ptr<Data> d = inner.extractFirst())
				out.add(std::move(d));
		}
		return out;
	}

	bool Mesh2D3DRegistrationAlgorithm::survivesDataDeletion(const Data* data) const
	{
		return Algorithm::survivesDataDeletion(data) && (!m_registration || m_registration->survivesDataDeletion(data)) &&
			   m_synthetic.survivesDataDeletion(data);
	}
}
