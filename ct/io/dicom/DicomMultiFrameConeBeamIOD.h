#pragma once

#include "ct/io/dicom/XrayFunctionalGroups.h"

#include "host/dicom/EnhancedMultiFrameImageIOD.h"

namespace Ostrelan::CT
{
	/// Reads enhanced X-ray angiographic instances as cone-beam projection sets: one image per frame in
	/// file order (the base's grouping), each with the identity matrix, the geometry from the per-frame
	/// functional groups (`XrayFunctionalGroups`).
	class DicomMultiFrameConeBeamIOD : public Dicom::EnhancedMultiFrameImageIOD
	{
	public:
		DicomMultiFrameConeBeamIOD(DcmDataset& dataset, const std::string& sopClassUid);
		~DicomMultiFrameConeBeamIOD() override;

		/// The base's frames, each with the identity matrix not taken from the file.
		std::vector<Dicom::FrameDescriptor> loadFrames() override;
		/// The base's properties, then the frame's geometry for cone-beam sets.
		void loadFrameProperties(const Dicom::FrameDescriptor& frame, SharedImageSet& set) override;

		const XrayFunctionalGroups& functionalGroups() const { return m_functionalGroups; }

	private:
		XrayFunctionalGroups m_functionalGroups;
	};
}
