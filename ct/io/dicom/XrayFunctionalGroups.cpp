/*
 * Fills the cone-beam geometry from an enhanced multi-frame file, whose angles sit in a sequence
 * with one item per frame while distances and pixel spacing are read once. Frame 0 does the
 * set-up: it sizes the angle list and stores the shared values, so in a fresh geometry it has to
 * be loaded before the others for their angles to find a place. The results go into the metadata
 * component of the set, which is created on first use.
 */
#include "ct/io/dicom/XrayFunctionalGroups.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/io/dicom/DicomGeometryFields.h"

#include "host/lib/Image.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dctag.h>

namespace Ostrelan::CT
{
	using Dicom::ElementBase;

	XrayFunctionalGroups::XrayFunctionalGroupMacro::XrayFunctionalGroupMacro(DcmItem& item)
		: SequenceItem(item)
		, m_positionerPrimaryAngle(*this, DcmTag(DCM_PositionerPrimaryAngle), ElementBase::Optional, true)
	{
	}

	XrayFunctionalGroups::XrayFunctionalGroupMacro::~XrayFunctionalGroupMacro() = default;

	XrayFunctionalGroups::XrayFunctionalGroups(Dicom::ModuleList& iod, Dicom::Module::Type type)
		: Module(iod, type)
		, m_distanceSourceToDetector(*this, DcmTag(DCM_DistanceSourceToDetector), ElementBase::Optional, true)
		, m_distanceSourceToPatient(*this, DcmTag(DCM_DistanceSourceToPatient), ElementBase::Optional, true)
		, m_distanceSourceToIsocenter(*this, DcmTag(DCM_DistanceSourceToIsocenter), ElementBase::Optional, true)
		, m_imagerPixelSpacing(*this, DcmTag(DCM_ImagerPixelSpacing), ElementBase::Optional, true)
		, m_perFrame(*this, DcmTag(DCM_PerFrameFunctionalGroupsSequence), ElementBase::Required)
	{
	}

	XrayFunctionalGroups::~XrayFunctionalGroups() = default;

	void XrayFunctionalGroups::loadGeometry(SharedImageSet& set, int frame)
	{
		ConeBeamGeometry& geometry = set.components().getOrCreate<ConeBeamMetadata>()->geometry();
		// A list that is already filled keeps its size, and its values until a frame overwrites
		// its own entry.
		if (frame == 0 && geometry.m_angles.empty())
			geometry.m_angles.assign(size_t(set.size()), 0.0);

		// A frame without an item only registers an error: its angle stays as it was, and frame 0
		// still goes on to the distances.
		if (frame < 0 || frame >= m_perFrame.size())
			registerError(Dicom::Error(1, 1, "per-frame sequence is missing or does not have enough elements",
									   m_perFrame.tag()));
		else if (const XrayFunctionalGroupMacro* item = m_perFrame.item(frame);
				 item && item->m_positionerPrimaryAngle.isValid() && size_t(frame) < geometry.m_angles.size())
			geometry.m_angles[size_t(frame)] = item->m_positionerPrimaryAngle.value();

		if (frame == 0)
			loadDistancesAndDetectorSize(set);
	}

	void XrayFunctionalGroups::loadDistancesAndDetectorSize(SharedImageSet& set)
	{
		ConeBeamGeometry& geometry = set.components().getOrCreate<ConeBeamMetadata>()->geometry();
		DicomGeometryFields::applyDistances(geometry, m_distanceSourceToDetector, m_distanceSourceToPatient,
											m_distanceSourceToIsocenter);
		// The pixel counts come from the set's first image, so an empty set or a null image leaves
		// the detector size unchanged.
		const Image* image = set.size() > 0 ? set.img(0) : nullptr;
		if (m_imagerPixelSpacing.isValid() && image)
			DicomGeometryFields::applyDetectorSize(geometry, m_imagerPixelSpacing.value(), image->width(), image->height());
	}
}
