#pragma once

#include "ct/io/dicom/XrayPositioning.h"

#include "host/dicom/Element.h"
#include "host/dicom/MultiFrameImageIOD.h"

namespace Ostrelan::CT
{
	/// Reads X-ray angiographic, digital X-ray, intra-oral, radiofluoroscopic and raw-data instances as
	/// frames of a cone-beam projection set. Series of the classes other than X-ray angiographic are sorted
	/// by Positioner Primary Angle when every frame has a valid one; the geometry of each frame comes from
	/// the `XrayPositioning` module.
	class DicomSingleFrameConeBeamIOD : public Dicom::MultiFrameImageIOD
	{
	public:
		DicomSingleFrameConeBeamIOD(DcmDataset& dataset, const std::string& sopClassUid);
		~DicomSingleFrameConeBeamIOD() override;

		/// The base's frames, expanded to Number of Frames copies of the first when it is above 1.
		std::vector<Dicom::FrameDescriptor> loadFrames() override;
		std::vector<std::vector<Dicom::FrameDescriptor>> sortAndGroupFrames(
			const std::vector<Dicom::FrameDescriptor>& frames) const override;
		/// The base's properties, then the positioning geometry of the frame for cone-beam sets.
		void loadFrameProperties(const Dicom::FrameDescriptor& frame, SharedImageSet& set) override;

		const XrayPositioning& positioning() const { return m_positioning; }

	private:
		Dicom::Element<int> m_numberOfFrames;
		XrayPositioning m_positioning;
	};
}
