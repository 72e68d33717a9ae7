/*
 * Supplies the defaults that a concrete IOD overrides: no frames, one image per frame, and an
 * error with a false result for pixel loading and saving. Only the reference to the dataset is
 * held, so the dataset must outlive the IOD.
 */
#include "host/dicom/IOD.h"

#include "host/dicom/ElementCheck.h"
#include "host/dicom/Module.h"
#include "host/lib/SharedImageSet.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

namespace Ostrelan::Dicom
{
	IOD::IOD(DcmDataset& dataset, std::string sopClassUid)
		: m_dataset(dataset)
		, m_sopClassUid(std::move(sopClassUid))
	{
	}

	IOD::~IOD() = default;

	DcmItem& IOD::dataset() { return m_dataset; }

	std::vector<FrameDescriptor> IOD::loadFrames() { return {}; }

	// Input order is kept, so three frames give three groups of one; no frames give no groups.
	std::vector<std::vector<FrameDescriptor>> IOD::sortAndGroupFrames(const std::vector<FrameDescriptor>& frames) const
	{
		std::vector<std::vector<FrameDescriptor>> groups;
		groups.reserve(frames.size());
		for (const FrameDescriptor& frame : frames)
			groups.push_back({frame});
		return groups;
	}

	bool IOD::loadFrameData(const FrameDescriptor&, MemImage&, int)
	{
		registerError(Error(1, 1, "This DICOM instance holds no pixel data that can be read"));
		return false;
	}

	void IOD::loadFrameProperties(const FrameDescriptor& frame, SharedImageSet& set)
	{
		// The index is -1 until the frames are grouped, and such a frame is skipped.
		if (frame.frameIndex >= 0 && frame.frameIndex < set.size())
			set.setMatrix(frame.matrix, frame.frameIndex);
	}

	bool IOD::save(SharedImageSet&, int, int)
	{
		registerError(Error(1, 1, "Saving DICOM data is not supported"));
		return false;
	}

	bool IOD::savePixelData(SharedImageSet&, int, int)
	{
		registerError(Error(1, 1, "Saving DICOM data is not supported"));
		return false;
	}

	void IOD::checkErrors()
	{
		// Passing false reports missing mandatory elements too.
		detail::checkElements(elements(), false, *this);
		for (Module* module : modules())
			module->checkErrors(false);
	}
}
