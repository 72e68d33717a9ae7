/*
 * Turns the frames of an enhanced multi-frame file into cone-beam projections: the base class
 * reads them, then the functional-group module adds the geometry frame by frame.
 */
#include "ct/io/dicom/DicomMultiFrameConeBeamIOD.h"

#include "ct/data/ConeBeamDataUtils.h"

namespace Ostrelan::CT
{
	DicomMultiFrameConeBeamIOD::DicomMultiFrameConeBeamIOD(DcmDataset& dataset, const std::string& sopClassUid)
		: EnhancedMultiFrameImageIOD(dataset, sopClassUid)
		, m_functionalGroups(static_cast<Dicom::ModuleList&>(*this), Dicom::Module::Required)
	{
	}

	DicomMultiFrameConeBeamIOD::~DicomMultiFrameConeBeamIOD() = default;

	std::vector<Dicom::FrameDescriptor> DicomMultiFrameConeBeamIOD::loadFrames()
	{
		std::vector<Dicom::FrameDescriptor> frames = EnhancedMultiFrameImageIOD::loadFrames();
		for (Dicom::FrameDescriptor& frame : frames)
		{
			// The base's placement is dropped, and the flag is cleared with it so that the
			// identity does not pass for a matrix read from the file.
			frame.matrix = Eigen::Matrix4d::Identity();
			frame.matrixFromFile = false;
		}
		return frames;
	}

	void DicomMultiFrameConeBeamIOD::loadFrameProperties(const Dicom::FrameDescriptor& frame, SharedImageSet& set)
	{
		EnhancedMultiFrameImageIOD::loadFrameProperties(frame, set);
		if (Utils::isConeBeamData(set))
			m_functionalGroups.loadGeometry(set, frame.frameIndex);
	}
}
