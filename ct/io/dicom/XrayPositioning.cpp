/*
 * Derives the cone-beam geometry of a projection set from standard and private attributes of X-ray
 * datasets, one frame at a time. `loadGeometry` is the entry: it picks a maker case, runs that
 * maker's own loader if it has one, then writes the angles and, on the last frame, the distances
 * and detector size. The geometry in the set's metadata is shared by all frames and doubles as
 * memory between calls, since distances are compared with those an earlier frame left there.
 * Frames are therefore expected in order, from 0 to the last.
 */
#include "ct/io/dicom/XrayPositioning.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/io/dicom/DicomGeometryFields.h"
#include "ct/io/dicom/XraySopClasses.h"

#include "host/core/String.h"
#include "host/lib/Image.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dctag.h>

#include <cmath>

namespace Ostrelan::CT
{
	using Dicom::ElementBase;

	namespace
	{
		constexpr int kOptional = ElementBase::Optional;

		// The VR is given outright because a private tag has no entry in the standard dictionary
		// to take it from.
		DcmTag privateTag(uint16_t group, uint16_t element, DcmEVR vr) { return DcmTag(group, element, vr); }

		// Both ends are allowed, and NaN is refused because it fails both comparisons.
		bool isAngle(double angle) { return angle >= -360.0 && angle <= 360.0; }
	}

	// One switch for all instances, on by default; atomic so that it can be changed while another
	// thread reads it.
	std::atomic<bool> XrayPositioning::s_flipAndCropPoseData{true};

	XrayPositioning::ImageSpotPositionSequence::ImageSpotPositionSequence(DcmItem& item)
		: SequenceItem(item)
		, m_sourcePosition(*this, privateTag(0x0029, 0x1002, EVR_DS), ElementBase::Required, false)
		, m_detectorPose(*this, privateTag(0x0029, 0x1004, EVR_DS), ElementBase::Required, false)
	{
		// Both checks demand the exact number of values, so code that reads a valid element can
		// rely on its size.
		m_sourcePosition.setValidator([](const std::vector<double>& v) { return v.size() == 3; });
		m_detectorPose.setValidator([](const std::vector<double>& v) { return v.size() == 16; });
	}

	XrayPositioning::ImageSpotPositionSequence::~ImageSpotPositionSequence() = default;

	XrayPositioning::XrayPositioning(Dicom::ModuleList& list, Dicom::Module::Type type)
		: Module(list, type)
		, m_primaryAngle(*this, DcmTag(DCM_PositionerPrimaryAngle), kOptional, false)
		, m_secondaryAngle(*this, DcmTag(DCM_PositionerSecondaryAngle), kOptional, false)
		, m_primaryAngleIncrement(*this, DcmTag(DCM_PositionerPrimaryAngleIncrement), kOptional, false)
		, m_secondaryAngleIncrement(*this, DcmTag(DCM_PositionerSecondaryAngleIncrement), kOptional, false)
		, m_distanceSourceToDetector(*this, DcmTag(DCM_DistanceSourceToDetector), kOptional, false)
		, m_distanceSourceToPatient(*this, DcmTag(DCM_DistanceSourceToPatient), kOptional, false)
		, m_distanceSourceToIsocenter(*this, DcmTag(DCM_DistanceSourceToIsocenter), kOptional, false)
		, m_imagerPixelSpacing(*this, DcmTag(DCM_ImagerPixelSpacing), kOptional, false)
		, m_fieldOfViewDimensions(*this, DcmTag(DCM_FieldOfViewDimensions), kOptional, false)
		, m_detectorElementSpacing(*this, DcmTag(DCM_DetectorElementSpacing), kOptional, false)
		, m_privateDetectorCorners(*this, privateTag(0x0029, 0x1000, EVR_DS), kOptional, false)
		, m_privateSourcePosition(*this, privateTag(0x0029, 0x1001, EVR_DS), kOptional, false)
		, m_imageSpotPositions(*this, privateTag(0x0029, 0x10FF, EVR_SQ), kOptional)
		, m_textPixelPitch(*this, privateTag(0x0019, 0x1014, EVR_DS), kOptional, false)
		, m_textColumnFirst(*this, privateTag(0x0019, 0x100C, EVR_OW), kOptional, false)
		, m_textColumnLast(*this, privateTag(0x0019, 0x100D, EVR_OW), kOptional, false)
		, m_textRowFirst(*this, privateTag(0x0019, 0x100E, EVR_OW), kOptional, false)
		, m_textRowLast(*this, privateTag(0x0019, 0x100F, EVR_OW), kOptional, false)
		, m_textDetectorOffset(*this, privateTag(0x0019, 0x1011, EVR_OW), kOptional, false)
		, m_textRotation(*this, privateTag(0x0019, 0x110C, EVR_OW), kOptional, false)
		, m_textStartAngle(*this, privateTag(0x0019, 0x110D, EVR_OW), kOptional, false)
		, m_textVolumeOffsetX(*this, privateTag(0x0019, 0x110E, EVR_OW), kOptional, false)
		, m_textVolumeOffsetY(*this, privateTag(0x0019, 0x110F, EVR_OW), kOptional, false)
		, m_helicalTransverseSpacing(*this, privateTag(0x7029, 0x1002, EVR_OB), kOptional, false)
		, m_helicalAxialSpacing(*this, privateTag(0x7029, 0x1006, EVR_OB), kOptional, false)
		, m_helicalF4(*this, privateTag(0x7031, 0x1031, EVR_OB), kOptional, false)
		, m_helicalF1(*this, privateTag(0x7031, 0x1001, EVR_OB), kOptional, false)
		, m_helicalF2(*this, privateTag(0x7031, 0x1002, EVR_OB), kOptional, false)
		, m_helicalF3(*this, privateTag(0x7031, 0x1003, EVR_OB), kOptional, false)
		, m_helicalCentre(*this, privateTag(0x7031, 0x1033, EVR_OB), kOptional, false)
		, m_helical7033100B(*this, privateTag(0x7033, 0x100B, EVR_OB), kOptional, false)
		, m_helicalF6(*this, privateTag(0x7033, 0x100C, EVR_OB), kOptional, false)
		, m_helicalF7(*this, privateTag(0x7033, 0x100D, EVR_OB), kOptional, false)
		, m_rescaleIntercept(*this, DcmTag(DCM_RescaleIntercept), kOptional, false)
		, m_rescaleSlope(*this, DcmTag(DCM_RescaleSlope), kOptional, false)
		, m_helicalDetectorShape(*this, privateTag(0x7029, 0x100B, EVR_OB), kOptional, false)
		, m_spiralPitchFactor(*this, DcmTag(DCM_SpiralPitchFactor), kOptional, false)
		, m_imageType(*this, DcmTag(DCM_ImageType), kOptional, false)
		, m_privateDetectorRotation(*this, privateTag(0x0021, 0x1071, EVR_DS), kOptional, false)
		, m_privateSourcePatientDistance(*this, privateTag(0x0021, 0x1017, EVR_SL), kOptional, false)
		, m_manufacturer(*this, DcmTag(DCM_Manufacturer), kOptional, false)
	{
		// Has to come before `attachChecks`, which copies the UID into its conditions; a UID set
		// later would not reach them.
		OFString uid;
		if (dataset().findAndGetOFString(DCM_SOPClassUID, uid, 0, OFFalse).good())
			m_sopClassUid = uid.c_str();
		attachChecks();
	}

	XrayPositioning::~XrayPositioning() = default;

	void XrayPositioning::attachChecks()
	{
		using namespace XraySopClasses;
		const std::string uid = m_sopClassUid;
		m_primaryAngle.setCondition([uid] { return uid == kXrayAngiographic; });
		m_imagerPixelSpacing.setCondition([uid] {
			return uid == kDigitalXrayForPresentation || uid == kDigitalXrayForProcessing ||
				   uid == kIntraOralForPresentation || uid == kIntraOralForProcessing;
		});
		m_primaryAngle.setValidator(isAngle);
		m_secondaryAngle.setValidator(isAngle);
		m_imagerPixelSpacing.setValidator([](const Eigen::Vector2d& s) { return s[0] > 0.0 && s[1] > 0.0; });
		m_privateDetectorCorners.setValidator([](const std::vector<double>& v) { return v.size() == 12; });
		m_privateSourcePosition.setValidator([](const std::vector<double>& v) { return v.size() == 3; });
	}


	void XrayPositioning::setFlipAndCropPoseData(bool enabled) { s_flipAndCropPoseData.store(enabled); }

	bool XrayPositioning::flipAndCropPoseData() { return s_flipAndCropPoseData.load(); }

	// Order decides here: the private-pose match returns at once, whereas the other matches are
	// provisional and can still be replaced by the spiral pitch test.
	XrayPositioning::MakerCase XrayPositioning::makerCase() const
	{
		const std::string manufacturer = m_manufacturer.value(std::string());
		MakerCase maker = MakerCase::Other;
		if (String::contains(manufacturer, "Ziehm"))
			return MakerCase::PrivatePose;
		if (String::contains(manufacturer, "Siemens"))
			maker = MakerCase::Mirrored;
		else if (String::contains(manufacturer, "EOS imaging"))
			maker = MakerCase::Biplanar;
		else if (String::contains(manufacturer, "TOSHIBA_MEC"))
			maker = MakerCase::IncrementAdding;
		// A non-zero pitch turns a Mirrored dataset into a Helical one, which also changes its
		// angle sign from −1 to 1. A pitch of 0 counts as not helical.
		if (m_spiralPitchFactor.isValid() && m_spiralPitchFactor.value() != 0.0)
			maker = MakerCase::Helical;
		return maker;
	}

	void XrayPositioning::loadGeometry(SharedImageSet& set, int frame)
	{
		ConeBeamGeometry& geometry = set.components().getOrCreate<ConeBeamMetadata>()->geometry();
		// The list is sized once, with zeros, when frame 0 meets a fresh geometry; later frames
		// write only into entries that exist.
		if (frame == 0 && geometry.m_angles.empty())
			geometry.m_angles.assign(size_t(set.size()), 0.0);
		const MakerCase maker = makerCase();
		// Mirrored and IncrementAdding count the primary angle the other way round; the sign is
		// not applied to the secondary angle.
		const double sign = maker == MakerCase::Mirrored || maker == MakerCase::IncrementAdding ? -1.0 : 1.0;
		if (maker == MakerCase::PrivatePose)
			loadPrivatePose(set, geometry, frame);
		else if (maker == MakerCase::Mirrored)
			loadMirrored(set, geometry, frame);
		else if (maker == MakerCase::Helical)
			loadHelical(set, geometry, frame);
		// Runs after the maker loaders, so angles taken from the standard attributes win over
		// values already in the same entries.
		loadAngles(geometry, frame, sign, maker);
		if (maker == MakerCase::Biplanar)
			loadBiplanar(set, geometry, frame);
		else
			loadDistancesAndDetectorSize(set, geometry, frame, maker);
	}

	// Settles the primary angle first, then the secondary one. Outside the IncrementAdding case, a
	// valid increment element takes precedence over the primary angle even when its number of
	// values fits neither case below, and the entry then stays unchanged.
	void XrayPositioning::loadAngles(ConeBeamGeometry& geometry, int frame, double sign, MakerCase maker)
	{
		std::vector<double>& angles = geometry.m_angles;
		const bool inList = frame >= 0 && size_t(frame) < angles.size();
		if (maker == MakerCase::IncrementAdding)
			loadAddedAngles(geometry, frame, sign);
		else if (m_primaryAngleIncrement.isValid())
		{
			// A list with one value per frame holds the angles themselves, not steps to be summed:
			// {0, 1.5, 3} with sign −1 gives −3 for frame 2. A single value is a step: 1.5 gives
			// −6 for frame 4.
			const std::vector<double>& increment = m_primaryAngleIncrement.value();
			if (inList && increment.size() == angles.size())
				angles[size_t(frame)] = sign * increment[size_t(frame)];
			else if (inList && increment.size() == 1)
				angles[size_t(frame)] = frame * sign * increment[0];
		}
		else if (m_primaryAngle.isValid() && inList)
			angles[size_t(frame)] = sign * m_primaryAngle.value();

		// A valid secondary increment keeps the plain secondary angle from being written, so the
		// sum made by `loadAddedAngles` is not overwritten. In the Mirrored case 1° at a distance
		// of 1000 gives a shear of about 17.46.
		if (m_secondaryAngleIncrement.isValid())
		{
			// The detector is sheared by the secondary angle increment; without a distance there is no shear.
			if (maker == MakerCase::Mirrored && m_distanceSourceToDetector.isValid())
				geometry.m_pars[ConeBeamGeometry::DetShearX] =
					std::tan(m_secondaryAngleIncrement.value() * EIGEN_PI / 180.0) * m_distanceSourceToDetector.value();
		}
		else if (m_secondaryAngle.isValid() && inList)
			geometry.m_pars[ConeBeamGeometry::ReconRotX] = m_secondaryAngle.value();
	}

	// The increments are added to the primary angle, and the secondary increment to the secondary angle.
	void XrayPositioning::loadAddedAngles(ConeBeamGeometry& geometry, int frame, double sign)
	{
		// With sign −1, a primary angle of 30 and a single increment of 2, frame 3 gets −30 − 6 =
		// −36; with the list {0, 2, 4}, frame 2 gets −30 − 4 = −34.
		std::vector<double>& angles = geometry.m_angles;
		if (frame >= 0 && size_t(frame) < angles.size())
		{
			double& angle = angles[size_t(frame)];
			if (m_primaryAngle.isValid())
				angle = sign * m_primaryAngle.value();
			if (m_primaryAngleIncrement.isValid())
			{
				const std::vector<double>& increment = m_primaryAngleIncrement.value();
				if (increment.size() == angles.size())
					angle += sign * increment[size_t(frame)];
				else if (increment.size() == 1)
					angle += frame * sign * increment[0];
			}
		}
		// Only on top of a secondary angle of its own: added to the value left by the previous frame,
		// the increment would pile up frame after frame.
		if (m_secondaryAngle.isValid())
		{
			// One value for the whole set, so the last frame with a valid secondary angle decides;
			// 5 with an increment of 1 gives 6.
			double& rotX = geometry.m_pars[ConeBeamGeometry::ReconRotX];
			rotX = m_secondaryAngle.value();
			if (m_secondaryAngleIncrement.isValid())
				rotX += m_secondaryAngleIncrement.value();
		}
	}

	void XrayPositioning::loadDistancesAndDetectorSize(SharedImageSet& set, ConeBeamGeometry& geometry, int frame,
													   MakerCase maker)
	{
		// Every frame is compared, the last one too, before the last one's distances are stored.
		compareDistances(geometry, frame);
		// The geometry has one set of distances and one detector size, so the final values are
		// taken from the last frame only.
		if (frame != set.size() - 1)
			return;
		DicomGeometryFields::applyDistances(geometry, m_distanceSourceToDetector, m_distanceSourceToPatient,
											m_distanceSourceToIsocenter);
		const Image* image = set.img(frame);
		loadDetectorSize(geometry, image ? image->width() : 0, image ? image->height() : 0);
		if (maker == MakerCase::PrivatePose && m_privateDetectorCorners.isValid() && m_privateSourcePosition.isValid())
		{
			// Has to follow `applyDistances`, because the fixed distances below replace the ones
			// it stored.
			ConeBeamMetadata& metadata = *set.components().getOrCreate<ConeBeamMetadata>();
			metadata.p_i0 = 0.0153353;
			metadata.p_globalScaling = 5.0;
			auto& pars = geometry.m_pars;
			pars[ConeBeamGeometry::SourceDetDistance] = 1110.0;
			pars[ConeBeamGeometry::SourcePatDistance] = 725.95;
			pars[ConeBeamGeometry::AngleStart] = 0.0;
			pars[ConeBeamGeometry::AngleRange] = 130.1549;
			pars[ConeBeamGeometry::ReconSize] = 200.0;
		}
	}

	void XrayPositioning::loadDetectorSize(ConeBeamGeometry& geometry, int width, int height)
	{
		// The first valid source wins: detector element spacing, then field of view, then imager
		// pixel spacing. With none of them an error is registered and the size stays as it was.
		auto& pars = geometry.m_pars;
		if (m_detectorElementSpacing.isValid())
			DicomGeometryFields::applyDetectorSize(geometry, m_detectorElementSpacing.value(), width, height);
		else if (m_fieldOfViewDimensions.isValid())
		{
			// One value serves both directions, since front and back are then the same element:
			// {300} gives 300 × 300, {300, 200} gives X = 300 and Y = 200. Another count registers
			// an error and does not fall back to the imager spacing.
			const std::vector<double>& fov = m_fieldOfViewDimensions.value();
			if (fov.size() == 2 || fov.size() == 1)
			{
				pars[ConeBeamGeometry::DetSizeX] = fov.front();
				pars[ConeBeamGeometry::DetSizeY] = fov.back();
			}
			else
				registerError(Dicom::Error(2, 0, "Invalid FieldOfViewDimensions values.", m_fieldOfViewDimensions.tag()));
		}
		else if (m_imagerPixelSpacing.isValid())
			DicomGeometryFields::applyDetectorSize(geometry, m_imagerPixelSpacing.value(), width, height);
		else
			registerError(Dicom::Error(2, 0, "No spacing information provided.", m_imagerPixelSpacing.tag()));
	}

	// Distances are written on the last frame. On the frames before, a frame's distances are compared
	// with those of the frames read before it: the first frame of a load (or the first that has the
	// distance) sets the value compared against, never the unset default.
	void XrayPositioning::compareDistances(ConeBeamGeometry& geometry, int frame)
	{
		const auto compare = [&](const Dicom::Element<double>& element, ConeBeamGeometry::Par par, const char* message) {
			if (!element.isValid())
				return;
			// Frame 0 replaces whatever an earlier load left, and 0.0 counts as not set. The
			// reference then stays put, so slow drift is noticed: after 1000 and 1000.006, a value
			// of 1000.012 is reported, being 0.012 off the first.
			double& reference = geometry.m_pars[par];
			if (frame == 0 || reference == 0.0)
				reference = element.value();
			else if (std::abs(reference - element.value()) > 0.01)
				registerError(Dicom::Error(2, 0, message, element.tag()));
		};
		compare(m_distanceSourceToDetector, ConeBeamGeometry::SourceDetDistance,
				"Source-Detector distance varies between frames");
		// Only the source–patient element is compared; the isocentre distance that
		// `applyDistances` may use in its place is not.
		compare(m_distanceSourceToPatient, ConeBeamGeometry::SourcePatDistance,
				"Source-Patient distance varies between frames");
	}
}
