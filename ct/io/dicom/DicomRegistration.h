#pragma once

#include <memory>
#include <string>

class DcmItem;

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// Registers with the host's DICOM registry the cone-beam container factory and the loader factories
	/// of the eight X-ray SOP classes (single-frame IOD for all but Enhanced XA, which takes the
	/// multi-frame IOD). Registrations made before are withdrawn first, so a repeated call leaves one set.
	void registerDicomLoaders();
	/// Withdraws everything `registerDicomLoaders` registered; their code lives in the plug-in library.
	void unregisterDicomLoaders();

	/// A new cone-beam set for the first seven X-ray SOP classes; for Raw Data Storage only when the
	/// dataset has Modality with a value (also in nested items) and the private element (7037,100A) at its
	/// top level; otherwise null.
	std::unique_ptr<SharedImageSet> createConeBeamContainer(DcmItem& dataset, const std::string& sopClassUid);
}
