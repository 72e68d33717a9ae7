#pragma once

#include "host/dicom/Element.h"
#include "host/dicom/Module.h"
#include "host/dicom/ModuleList.h"
#include "host/dicom/Sequence.h"
#include "host/dicom/SequenceItem.h"

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// The module of enhanced multi-frame X-ray files from which a cone-beam geometry is built: the source
	/// distances and the imager pixel spacing once per file, the positioner primary angle per frame from
	/// the per-frame functional groups (5200,9230). The attributes are also found inside the nested
	/// functional-group sequences where enhanced files keep them.
	class XrayFunctionalGroups : public Dicom::Module
	{
	public:
		/// One item of the per-frame functional groups.
		class XrayFunctionalGroupMacro : public Dicom::SequenceItem, public Dicom::ModuleList
		{
		public:
			explicit XrayFunctionalGroupMacro(DcmItem& item);
			~XrayFunctionalGroupMacro() override;

			DcmItem& dataset() override { return SequenceItem::dataset(); }

			/// (0018,1510), degrees.
			Dicom::Element<double> m_positionerPrimaryAngle;
		};

		XrayFunctionalGroups(Dicom::ModuleList& iod, Dicom::Module::Type type);
		~XrayFunctionalGroups() override;

		/// Writes frame `frame` into the legacy geometry of the set's metadata: its angle, and at frame 0
		/// the distances and the detector size (width = columns × column spacing, height = rows × row
		/// spacing). Missing or invalid values leave the geometry as it was.
		void loadGeometry(SharedImageSet& set, int frame);

		const Dicom::Sequence<XrayFunctionalGroupMacro>& perFrameSequence() const { return m_perFrame; }

	private:
		void loadDistancesAndDetectorSize(SharedImageSet& set);

		Dicom::Element<double> m_distanceSourceToDetector;
		Dicom::Element<double> m_distanceSourceToPatient;
		Dicom::Element<double> m_distanceSourceToIsocenter;
		Dicom::Element<Eigen::Vector2d> m_imagerPixelSpacing;
		Dicom::Sequence<XrayFunctionalGroupMacro> m_perFrame;
	};
}
