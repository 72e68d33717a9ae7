#pragma once

#include "host/dicom/ElementList.h"
#include "host/dicom/ErrorRecorder.h"
#include "host/dicom/FrameDescriptor.h"
#include "host/dicom/ModuleList.h"

#include <string>
#include <vector>

class DcmDataset;

namespace Ostrelan
{
	class MemImage;
	class SharedImageSet;
}

namespace Ostrelan::Dicom
{
	/// An information object definition: how the frames of one DICOM instance become images. The base
	/// lists no frames; `MultiFrameImageIOD` reads grey pixel data. The series loader calls, in this
	/// order: `loadFrames` on every IOD of a series, `sortAndGroupFrames` once over all frames,
	/// `loadFrameData` for every frame of every group, then `loadFrameProperties` for every frame once all
	/// images are in the set, and `checkErrors`.
	class IOD : public ModuleList, public ElementList, public ErrorRecorder
	{
	public:
		IOD(DcmDataset& dataset, std::string sopClassUid);
		~IOD() override;

		/// The instance's dataset (both as module list and as element list).
		DcmItem& dataset() override;
		DcmDataset& fileDataset() { return m_dataset; }
		const std::string& sopClassUid() const { return m_sopClassUid; }

		virtual std::vector<FrameDescriptor> loadFrames();
		/// One group per frame, in input order; every group becomes one image.
		virtual std::vector<std::vector<FrameDescriptor>> sortAndGroupFrames(const std::vector<FrameDescriptor>& frames) const;
		/// Copies the frame's pixels into slice `slice` of the image; false (and an error) when they cannot be
		/// read or do not fit.
		virtual bool loadFrameData(const FrameDescriptor& frame, MemImage& image, int slice);
		/// Gives image `frame.frameIndex` of the set the frame's matrix.
		virtual void loadFrameProperties(const FrameDescriptor& frame, SharedImageSet& set);
		/// Saving DICOM data is not supported: records an error and returns false.
		virtual bool save(SharedImageSet& set, int first, int count);
		virtual bool savePixelData(SharedImageSet& set, int first, int count);
		/// The error check of every element declared on the IOD and of every module.
		virtual void checkErrors();

	private:
		DcmDataset& m_dataset;
		std::string m_sopClassUid;
	};
}
