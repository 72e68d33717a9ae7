/*
 * Reads X-ray instances as frames of a cone-beam set. An instance is expanded by its frame count,
 * the frames of a series can be ordered by angle, and the positioning module supplies the geometry
 * of each one. The ordering reaches the angle through the IOD of each frame, because the angle
 * belongs to the dataset and not to the frame descriptor.
 */
#include "ct/io/dicom/DicomSingleFrameConeBeamIOD.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/io/dicom/XraySopClasses.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dctag.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace Ostrelan::CT
{
	namespace
	{
		/// (position in the input, primary angle) of every frame, or nothing when a frame has no valid
		/// angle or comes from another kind of IOD.
		std::optional<std::vector<std::pair<int, double>>> angleKeys(const std::vector<Dicom::FrameDescriptor>& frames)
		{
			std::vector<std::pair<int, double>> keys;
			keys.reserve(frames.size());
			for (size_t i = 0; i < frames.size(); ++i)
			{
				// One unusable frame gives up the whole key list, since a partly keyed series has
				// no consistent order; a null `iod` fails the cast too.
				const auto* iod = dynamic_cast<const DicomSingleFrameConeBeamIOD*>(frames[i].iod);
				if (!iod || !iod->positioning().positionerPrimaryAngle().isValid())
					return std::nullopt;
				keys.emplace_back(int(i), iod->positioning().positionerPrimaryAngle().value());
			}
			return keys;
		}
	}

	DicomSingleFrameConeBeamIOD::DicomSingleFrameConeBeamIOD(DcmDataset& dataset, const std::string& sopClassUid)
		: MultiFrameImageIOD(dataset, sopClassUid)
		, m_numberOfFrames(*this, DcmTag(DCM_NumberOfFrames),
						   sopClassUid == XraySopClasses::kXrayAngiographic ? Dicom::ElementBase::Required
																			: Dicom::ElementBase::Optional,
						   false)
		, m_positioning(static_cast<Dicom::ModuleList&>(*this), Dicom::Module::Required)
	{
	}

	DicomSingleFrameConeBeamIOD::~DicomSingleFrameConeBeamIOD() = default;

	std::vector<Dicom::FrameDescriptor> DicomSingleFrameConeBeamIOD::loadFrames()
	{
		std::vector<Dicom::FrameDescriptor> frames = MultiFrameImageIOD::loadFrames();
		// A missing frame count reads as 1, which keeps the base's frames as they are.
		const int count = m_numberOfFrames.value(1);
		if (frames.empty() || count <= 1)
			return frames;
		// Copied by value because `frames` is cleared next; the copies differ only in
		// `frameNumber`, which runs from 0 to count − 1.
		const Dicom::FrameDescriptor first = frames.front();
		frames.clear();
		frames.reserve(size_t(count));
		for (int i = 0; i < count; ++i)
		{
			frames.push_back(first);
			frames.back().frameNumber = i;
		}
		return frames;
	}

	std::vector<std::vector<Dicom::FrameDescriptor>> DicomSingleFrameConeBeamIOD::sortAndGroupFrames(
		const std::vector<Dicom::FrameDescriptor>& frames) const
	{
		if (sopClassUid() == XraySopClasses::kXrayAngiographic)
			return MultiFrameImageIOD::sortAndGroupFrames(frames);
		std::optional<std::vector<std::pair<int, double>>> keys = angleKeys(frames);
		// Stable, so frames with equal angles keep their input order; angles 30, 10, 20 give the
		// positions 1, 2, 0.
		if (keys)
			std::stable_sort(keys->begin(), keys->end(), [](const auto& a, const auto& b) { return a.second < b.second; });
		std::vector<std::vector<Dicom::FrameDescriptor>> groups;
		groups.reserve(frames.size());
		// Each frame becomes a group of its own, in input order when there are no keys.
		for (size_t j = 0; j < frames.size(); ++j)
			groups.push_back({frames[keys ? size_t((*keys)[j].first) : j]});
		return groups;
	}

	void DicomSingleFrameConeBeamIOD::loadFrameProperties(const Dicom::FrameDescriptor& frame, SharedImageSet& set)
	{
		MultiFrameImageIOD::loadFrameProperties(frame, set);
		if (Utils::isConeBeamData(set))
			m_positioning.loadGeometry(set, frame.frameIndex);
	}
}
