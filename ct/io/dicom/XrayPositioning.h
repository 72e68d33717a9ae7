#pragma once

#include "host/dicom/Element.h"
#include "host/dicom/Module.h"
#include "host/dicom/ModuleList.h"
#include "host/dicom/Sequence.h"
#include "host/dicom/SequenceItem.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	class ConeBeamGeometry;
	struct DetectorOutline;
	struct HelicalRawGeometry;

	/// The module through which single-frame X-ray instances give their acquisition geometry: the
	/// positioner, distance and spacing attributes of the standard X-ray modules and the private elements
	/// in which some makers keep theirs. The elements are read when the module is constructed;
	/// `loadGeometry` writes one frame into the legacy geometry of the set's metadata and, for some makers,
	/// changes the frame's pixels so that they agree with it.
	class XrayPositioning : public Dicom::Module
	{
	public:
		/// One item of the private per-frame image-spot position sequence (0029,10FF). Values of another
		/// count than 3 and 16 make their element invalid.
		class ImageSpotPositionSequence : public Dicom::SequenceItem, public Dicom::ModuleList
		{
		public:
			explicit ImageSpotPositionSequence(DcmItem& item);
			~ImageSpotPositionSequence() override;

			DcmItem& dataset() override { return SequenceItem::dataset(); }

			/// Both elements valid.
			bool isComplete() const { return m_sourcePosition.isValid() && m_detectorPose.isValid(); }

			/// (0029,1002): the X-ray source position, 3 values, in the item's detector coordinates.
			Dicom::Element<std::vector<double>> m_sourcePosition;
			/// (0029,1004): the detector pose, 16 values in row order.
			Dicom::Element<std::vector<double>> m_detectorPose;
		};

		XrayPositioning(Dicom::ModuleList& list, Dicom::Module::Type type);
		~XrayPositioning() override;

		/// Applies the dataset to image `frame` of the set and to the set's legacy geometry: the frame's
		/// angle, and on the last frame the distances and the detector size; on earlier frames the distances
		/// are only compared with those of the frames read before.
		void loadGeometry(SharedImageSet& set, int frame);

		/// The user's choice whether frames whose pose comes from the private corner elements or the default
		/// pose are cropped by 16 pixels on each side and mirrored left–right (on by default). Frames with a
		/// complete image-spot position item are always cropped and mirrored; loading never changes the
		/// choice. Safe to change while other threads load.
		static void setFlipAndCropPoseData(bool enabled);
		static bool flipAndCropPoseData();

		/// Positioner Primary Angle (0018,1510), by which single-frame series are sorted.
		const Dicom::Element<double>& positionerPrimaryAngle() const { return m_primaryAngle; }

	private:
		/// The maker conventions a dataset follows, chosen from Manufacturer and Spiral Pitch Factor.
		enum class MakerCase
		{
			Other,
			PrivatePose,     ///< per-frame pose items, corner elements or a default pose; crop and mirror
			Mirrored,        ///< mirrored pixels, fixed detector, negated angles, shear
			Biplanar,        ///< the two-plane fan-beam standard geometry
			IncrementAdding, ///< negated angles with the increments added to the primary angle
			Helical          ///< helical raw data with private float elements
		};

		void attachChecks();
		MakerCase makerCase() const;

		void loadPrivatePose(SharedImageSet& set, ConeBeamGeometry& geometry, int frame);
		/// The outline and source of the frame from its item, the corner elements or the default pose;
		/// false when none applies. `complete` tells whether a complete item gave them.
		bool privatePoseOutline(ConeBeamGeometry& geometry, int frame, int width, int height, DetectorOutline& outline,
								bool& complete);
		void storePoseMatrices(SharedImageSet& set, ConeBeamGeometry& geometry, int frame, const DetectorOutline* outline,
							   const Dicom::TagProxy& tag);
		void cropAndMirror(SharedImageSet& set, ConeBeamGeometry& geometry, int frame, int width, int height);
		bool hasPrivateTextGeometry() const;
		void loadPrivateTextGeometry(ConeBeamGeometry& geometry);

		void loadMirrored(SharedImageSet& set, ConeBeamGeometry& geometry, int frame);

		void loadHelical(SharedImageSet& set, ConeBeamGeometry& geometry, int frame);
		void rotateHelicalFrame(SharedImageSet& set, int frame);
		void storeHelicalMatrices(SharedImageSet& set, ConeBeamGeometry& geometry, int frame,
								  const HelicalRawGeometry& helical);
		bool loadHelicalDetectorShape(SharedImageSet& set, int frame, float offsetX);

		void loadBiplanar(SharedImageSet& set, ConeBeamGeometry& geometry, int frame);
		int biplanarPlane(const SharedImageSet& set, int frame);

		void loadAngles(ConeBeamGeometry& geometry, int frame, double sign, MakerCase maker);
		void loadAddedAngles(ConeBeamGeometry& geometry, int frame, double sign);
		void loadDistancesAndDetectorSize(SharedImageSet& set, ConeBeamGeometry& geometry, int frame, MakerCase maker);
		void loadDetectorSize(ConeBeamGeometry& geometry, int width, int height);
		void compareDistances(ConeBeamGeometry& geometry, int frame);

		Dicom::Element<double> m_primaryAngle;                      // (0018,1510)
		Dicom::Element<double> m_secondaryAngle;                    // (0018,1511)
		Dicom::Element<std::vector<double>> m_primaryAngleIncrement; // (0018,1520)
		Dicom::Element<double> m_secondaryAngleIncrement;           // (0018,1521)
		Dicom::Element<double> m_distanceSourceToDetector;          // (0018,1110)
		Dicom::Element<double> m_distanceSourceToPatient;           // (0018,1111)
		Dicom::Element<double> m_distanceSourceToIsocenter;         // (0018,9402)
		Dicom::Element<Eigen::Vector2d> m_imagerPixelSpacing;       // (0018,1164)
		Dicom::Element<std::vector<double>> m_fieldOfViewDimensions; // (0018,1149)
		Dicom::Element<Eigen::Vector2d> m_detectorElementSpacing;   // (0018,7022)
		Dicom::Element<std::vector<double>> m_privateDetectorCorners; // (0029,1000)
		Dicom::Element<std::vector<double>> m_privateSourcePosition;  // (0029,1001)
		Dicom::Sequence<ImageSpotPositionSequence> m_imageSpotPositions; // (0029,10FF)
		Dicom::Element<Eigen::Vector2d> m_textPixelPitch;           // (0019,1014)
		Dicom::Element<std::string> m_textColumnFirst;              // (0019,100C)
		Dicom::Element<std::string> m_textColumnLast;               // (0019,100D)
		Dicom::Element<std::string> m_textRowFirst;                 // (0019,100E)
		Dicom::Element<std::string> m_textRowLast;                  // (0019,100F)
		Dicom::Element<std::string> m_textDetectorOffset;           // (0019,1011)
		Dicom::Element<std::string> m_textRotation;                 // (0019,110C)
		Dicom::Element<std::string> m_textStartAngle;               // (0019,110D)
		Dicom::Element<std::string> m_textVolumeOffsetX;            // (0019,110E)
		Dicom::Element<std::string> m_textVolumeOffsetY;            // (0019,110F)
		Dicom::Element<std::vector<uint8_t>> m_helicalTransverseSpacing; // (7029,1002)
		Dicom::Element<std::vector<uint8_t>> m_helicalAxialSpacing;      // (7029,1006)
		Dicom::Element<std::vector<uint8_t>> m_helicalF4;                // (7031,1031)
		Dicom::Element<std::vector<uint8_t>> m_helicalF1;                // (7031,1001)
		Dicom::Element<std::vector<uint8_t>> m_helicalF2;                // (7031,1002)
		Dicom::Element<std::vector<uint8_t>> m_helicalF3;                // (7031,1003)
		Dicom::Element<std::vector<uint8_t>> m_helicalCentre;            // (7031,1033)
		Dicom::Element<std::vector<uint8_t>> m_helical7033100B;          // (7033,100B)
		Dicom::Element<std::vector<uint8_t>> m_helicalF6;                // (7033,100C)
		Dicom::Element<std::vector<uint8_t>> m_helicalF7;                // (7033,100D)
		Dicom::Element<double> m_rescaleIntercept;                  // (0028,1052)
		Dicom::Element<double> m_rescaleSlope;                      // (0028,1053)
		Dicom::Element<std::vector<uint8_t>> m_helicalDetectorShape; // (7029,100B)
		Dicom::Element<double> m_spiralPitchFactor;                 // (0018,9311)
		Dicom::Element<std::string> m_imageType;                    // (0008,0008)
		Dicom::Element<std::vector<double>> m_privateDetectorRotation; // (0021,1071)
		Dicom::Element<int> m_privateSourcePatientDistance;         // (0021,1017)
		Dicom::Element<std::string> m_manufacturer;                 // (0008,0070)

		std::string m_sopClassUid;

		static std::atomic<bool> s_flipAndCropPoseData;
	};
}
