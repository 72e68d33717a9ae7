// The maker-specific parts of `XrayPositioning::loadGeometry`: each reads the private elements of one
// maker's convention and brings pixels and geometry into agreement.

#include "ct/io/dicom/XrayPositioning.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/Legacy/EOSStandardGeometry.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/DetectorPropertiesDataComponent.h"
#include "ct/io/dicom/DetectorOutline.h"
#include "ct/io/dicom/DicomGeometryFields.h"
#include "ct/io/dicom/HelicalRawGeometry.h"

#include "host/core/Log.h"
#include "host/core/String.h"
#include "host/lib/ImageProcessing.h"
#include "host/lib/MemImage.h"
#include "host/lib/Pose.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <cmath>
#include <cstring>
#include <sstream>

namespace Ostrelan::CT
{
	namespace
	{
		/// Pixels removed on each side of a frame whose pose comes from the private elements.
		constexpr int kCropBorder = 16;

		const char* const kIodCategory = "CT.DicomConeBeamIOD";

		Eigen::Vector3d point(const std::vector<double>& values, size_t first)
		{
			return Eigen::Vector3d(values[first], values[first + 1], values[first + 2]);
		}

		/// The single-precision float of a 4-byte element, 0 for any other element and for bytes that are
		/// no finite number.
		float floatOf(const Dicom::Element<std::vector<uint8_t>>& element, bool* found = nullptr)
		{
			float value = 0.0f;
			if (element.isValid() && element.value().size() == sizeof(float))
				std::memcpy(&value, element.value().data(), sizeof(float));
			const bool ok = element.isValid() && element.value().size() == sizeof(float) && std::isfinite(value);
			if (found)
				*found = ok;
			return ok ? value : 0.0f;
		}

		/// The first number of a text, 0 when it does not start with one. The stream is handed in so that one
		/// stream reads all the texts, its state cleared before each.
		template <typename T>
		T numberOf(std::istringstream& stream, const std::string& text)
		{
			stream.clear();
			stream.str(text);
			T value{};
			stream >> value;
			return value;
		}
	}

	// ----- per-frame pose items, corner elements, default pose -----

	void XrayPositioning::loadPrivatePose(SharedImageSet& set, ConeBeamGeometry& geometry, int frame)
	{
		const Image* image = set.img(frame);
		const int width = image ? image->width() : 0;
		const int height = image ? image->height() : 0;
		DetectorOutline outline;
		bool complete = false;
		if (!privatePoseOutline(geometry, frame, width, height, outline, complete))
		{
			if (hasPrivateTextGeometry())
				loadPrivateTextGeometry(geometry);
			return;
		}
		// The crop removes the outer pixels, so the outline is pulled in by the same share on each axis. A
		// frame of 32 pixels or fewer has nothing left to show.
		const bool croppable = width > 2 * kCropBorder && height > 2 * kCropBorder;
		if (croppable)
			outline.shrink(1.0 - 2.0 * kCropBorder / width, 1.0 - 2.0 * kCropBorder / height);
		const Dicom::TagProxy tag = m_imageSpotPositions.size() > frame ? m_imageSpotPositions.tag() : m_privateDetectorCorners.tag();
		storePoseMatrices(set, geometry, frame, croppable ? &outline : nullptr, tag);
		if (frame == 0)
		{
			geometry.m_pars[ConeBeamGeometry::ReconRotX] = -90.0;
			geometry.m_pars[ConeBeamGeometry::ReconRotY] = -90.0;
		}
		if ((complete || flipAndCropPoseData()) && set.mem(frame))
			cropAndMirror(set, geometry, frame, width, height);
	}

	bool XrayPositioning::privatePoseOutline(ConeBeamGeometry& geometry, int frame, int width, int height,
											 DetectorOutline& outline, bool& complete)
	{
		complete = false;
		if (m_imageSpotPositions.size() > frame)
		{
			if (m_detectorElementSpacing.isValid() && frame == 0)
				DicomGeometryFields::applyDetectorSize(geometry, m_detectorElementSpacing.value(), width, height);
			const double w = geometry.m_pars[ConeBeamGeometry::DetSizeX];
			const double h = geometry.m_pars[ConeBeamGeometry::DetSizeY];
			const ImageSpotPositionSequence* item = m_imageSpotPositions.item(frame);
			Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
			Eigen::Vector3d source(0.0, 0.0, -100.0);
			double depth = 100.0;
			if (item && item->isComplete())
			{
				pose = Eigen::Map<const Eigen::Matrix<double, 4, 4, Eigen::RowMajor>>(item->m_detectorPose.value().data());
				source = point(item->m_sourcePosition.value(), 0);
				depth = 0.0;
				complete = true;
			}
			// Only the first three components of each product count (no division by the fourth).
			const auto place = [&](double x, double y, double z) {
				return Eigen::Vector3d((pose * Eigen::Vector4d(x, y, z, 1.0)).head<3>());
			};
			outline.topLeft = place(-w / 2, h / 2, depth);
			outline.topRight = place(w / 2, h / 2, depth);
			outline.bottomRight = place(w / 2, -h / 2, depth);
			outline.bottomLeft = place(-w / 2, -h / 2, depth);
			outline.source = complete ? place(source.x(), source.y(), source.z()) : source;
			return true;
		}
		if (!m_privateDetectorCorners.isValid() || !m_privateSourcePosition.isValid())
			return false;
		if (frame == 0)
			OSTRELAN_LOG(0, "DICOM", "Loading private detector corner tags");
		const std::vector<double>& corners = m_privateDetectorCorners.value();
		outline.topLeft = point(corners, 0);
		outline.bottomLeft = point(corners, 3);
		outline.topRight = point(corners, 6);
		outline.bottomRight = point(corners, 9);
		outline.source = point(m_privateSourcePosition.value(), 0);
		return true;
	}

	// The matrices are kept at the frame's index in lists sized to the set. A frame that gives no camera
	// (no outline, or one without a camera) drops the lists: a set keeps all of its frames' cameras or none.
	void XrayPositioning::storePoseMatrices(SharedImageSet& set, ConeBeamGeometry& geometry, int frame,
											const DetectorOutline* outline, const Dicom::TagProxy& tag)
	{
		const size_t n = size_t(set.size());
		auto& projections = geometry.m_projMatrices;
		auto& modelViews = geometry.m_modelViewMatrices;
		if (frame == 0)
		{
			projections.assign(n, Eigen::Matrix4d::Identity());
			modelViews.assign(n, Eigen::Matrix4d::Identity());
		}
		Eigen::Matrix4d projection, modelView;
		if (!outline || !outline->computeMatrices(projection, modelView))
		{
			registerError(Dicom::Error(2, 0, "Detector outline of frame " + std::to_string(frame) +
												 " gives no camera; the set keeps no pose matrices",
									   tag));
			projections.clear();
			modelViews.clear();
			return;
		}
		// Lists of another size were dropped by an earlier frame.
		if (projections.size() != n || modelViews.size() != n)
			return;
		projections[size_t(frame)] = projection;
		modelViews[size_t(frame)] = modelView;
	}

	void XrayPositioning::cropAndMirror(SharedImageSet& set, ConeBeamGeometry& geometry, int frame, int width, int height)
	{
		if (frame == 0)
			LOG_INFO("DICOM", "Cropping and flipping ConeBeamData");
		std::shared_ptr<MemImage> cropped = ImageProcessing::createCropped(
			*set.mem(frame), Eigen::Vector3i(width - 2 * kCropBorder, height - 2 * kCropBorder, -1),
			Eigen::Vector3i(kCropBorder, kCropBorder, 0));
		if (!cropped)
			return;
		ImageProcessing::computeFlipped(*cropped, 0);
		set.get(frame)->assign(cropped);
		if (frame == set.size() - 1)
		{
			geometry.m_pars[ConeBeamGeometry::DetSizeX] *= 1.0 - 2.0 * kCropBorder / width;
			geometry.m_pars[ConeBeamGeometry::DetSizeY] *= 1.0 - 2.0 * kCropBorder / height;
		}
	}

	bool XrayPositioning::hasPrivateTextGeometry() const
	{
		return m_textPixelPitch.isValid() && m_textColumnFirst.isValid() && m_textColumnLast.isValid() &&
			   m_textRowFirst.isValid() && m_textRowLast.isValid() && m_textDetectorOffset.isValid() &&
			   m_textRotation.isValid() && m_textStartAngle.isValid() && m_textVolumeOffsetX.isValid() &&
			   m_textVolumeOffsetY.isValid();
	}

	void XrayPositioning::loadPrivateTextGeometry(ConeBeamGeometry& geometry)
	{
		LOG_INFO(kIodCategory, "RFD system detected");
		std::istringstream stream;
		// The ranges are differences of pixel indices (no + 1), taken wide so that no text overflows them.
		const double columns = double(int64_t(numberOf<int>(stream, m_textColumnLast.value())) -
									  numberOf<int>(stream, m_textColumnFirst.value()));
		const double rows = double(int64_t(numberOf<int>(stream, m_textRowLast.value())) -
								   numberOf<int>(stream, m_textRowFirst.value()));
		auto& pars = geometry.m_pars;
		pars[ConeBeamGeometry::DetSizeX] = columns * m_textPixelPitch.value()[0];
		pars[ConeBeamGeometry::DetSizeY] = rows * m_textPixelPitch.value()[1];
		pars[ConeBeamGeometry::SourcePatDistance] = 590.0;
		pars[ConeBeamGeometry::DetOffsetX] = numberOf<double>(stream, m_textDetectorOffset.value());
		pars[ConeBeamGeometry::ReconRotX] = numberOf<double>(stream, m_textRotation.value());
		pars[ConeBeamGeometry::AngleStart] = -numberOf<double>(stream, m_textStartAngle.value());
		pars[ConeBeamGeometry::ReconOffsetY] = numberOf<double>(stream, m_textVolumeOffsetY.value());
		pars[ConeBeamGeometry::ReconOffsetX] = -numberOf<double>(stream, m_textVolumeOffsetX.value());
	}

	// ----- mirrored pixels, fixed detector -----

	void XrayPositioning::loadMirrored(SharedImageSet& set, ConeBeamGeometry& geometry, int frame)
	{
		if (MemImage* image = set.mem(frame))
		{
			ImageProcessing::computeFlipped(*image, 0);
			set.get(frame)->setDirtyMem();
		}
		auto& pars = geometry.m_pars;
		if (m_privateSourcePatientDistance.isValid())
			pars[ConeBeamGeometry::SourcePatDistance] = m_privateSourcePatientDistance.value();
		if (m_privateDetectorRotation.isValid())
		{
			// The rotation is only checked; the first entry would be the one to use.
			const std::vector<double>& rotation = m_privateDetectorRotation.value();
			const size_t n = size_t(set.size());
			if (rotation.size() == n && !(rotation[0] == rotation[size_t(frame)]))
				registerError(Dicom::Error(2, 0, "Detector rotation varies between frames, using first entry",
										   m_privateDetectorRotation.tag()));
			else if (rotation.size() != n && rotation.size() != 1)
				registerError(Dicom::Error(2, 0, "Invalid number of rotation entries, using first entry",
										   m_privateDetectorRotation.tag()));
		}
		pars[ConeBeamGeometry::DetSizeX] = 381.92;
		pars[ConeBeamGeometry::DetSizeY] = 297.6;
		pars[ConeBeamGeometry::ReconSize] = 250.0;
	}

	// ----- helical raw data -----

	void XrayPositioning::loadHelical(SharedImageSet& set, ConeBeamGeometry& geometry, int frame)
	{
		rotateHelicalFrame(set, frame);
		const Image* image = set.img(frame);
		HelicalRawGeometry helical;
		helical.width = float(image ? image->width() : 0);
		helical.height = float(image ? image->height() : 0);
		bool found = false;
		helical.axialSpacing = floatOf(m_helicalAxialSpacing, &found);
		if (!found)
			LOG_ERROR(kIodCategory, "Missing axial spacing");
		helical.transverseSpacing = floatOf(m_helicalTransverseSpacing, &found);
		if (!found)
			LOG_ERROR(kIodCategory, "Missing transverse spacing");
		helical.tableAngle = floatOf(m_helicalF1);
		helical.tablePosition = floatOf(m_helicalF2);
		helical.sourceIsoDistance = floatOf(m_helicalF3);
		helical.sourceDetDistance = floatOf(m_helicalF4);
		helical.sourceShift = floatOf(m_helicalF6);
		helical.detectorDepthShift = floatOf(m_helicalF7);
		if (m_helicalCentre.isValid() && m_helicalCentre.value().size() == 2 * sizeof(float))
			std::memcpy(helical.centre.data(), m_helicalCentre.value().data(), 2 * sizeof(float));
		if (!helical.centre.allFinite())
			helical.centre.setZero();
		// Rescale Slope and Intercept are already applied to the pixels by the host's image reading.
		helical.cylindrical = loadHelicalDetectorShape(set, frame, helical.centreOffsetX());

		storeHelicalMatrices(set, geometry, frame, helical);
		auto& pars = geometry.m_pars;
		pars[ConeBeamGeometry::SourceDetDistance] = helical.sourceDetDistance;
		pars[ConeBeamGeometry::SourcePatDistance] = helical.sourceIsoDistance;
		pars[ConeBeamGeometry::ReconSize] = 512.0;
		pars[ConeBeamGeometry::DetSizeX] = helical.detectorWidth();
		pars[ConeBeamGeometry::DetSizeY] = helical.detectorHeight();
	}

	// A frame without spacing (or with floats that are not numbers) has no frustum: its entries stay the
	// identity rather than holding infinities.
	void XrayPositioning::storeHelicalMatrices(SharedImageSet& set, ConeBeamGeometry& geometry, int frame,
											   const HelicalRawGeometry& helical)
	{
		const size_t n = size_t(set.size());
		geometry.m_projMatrices.resize(n, Eigen::Matrix4d::Identity());
		geometry.m_modelViewMatrices.resize(n, Eigen::Matrix4d::Identity());
		geometry.m_frameIsoMatrices.resize(n, Eigen::Matrix4d::Identity());
		geometry.m_useMatrices = true;
		const Eigen::Matrix4d projection = helical.projection();
		const Eigen::Matrix4d modelView = helical.modelView();
		const Eigen::Matrix4d iso = helical.isoMatrix();
		if (!projection.allFinite() || !modelView.allFinite() || !iso.allFinite())
		{
			registerError(Dicom::Error(2, 0, "Helical geometry of frame " + std::to_string(frame) +
												 " is not finite; its matrices are not stored"));
			return;
		}
		geometry.m_projMatrices[size_t(frame)] = projection;
		geometry.m_modelViewMatrices[size_t(frame)] = modelView;
		geometry.m_frameIsoMatrices[size_t(frame)] = iso;
	}

	// The frames are stored across: a quarter turn (see `ImageProcessing::createRotated` for its direction)
	// brings them upright. The frame keeps its matrix.
	void XrayPositioning::rotateHelicalFrame(SharedImageSet& set, int frame)
	{
		const MemImage* image = set.mem(frame);
		if (!image)
			return;
		std::unique_ptr<MemImage> rotated = ImageProcessing::createRotated(*image, 2, 90, -1);
		if (!rotated)
			return;
		const Eigen::Matrix4d matrix = set.get(frame)->matrix();
		auto shared = std::make_shared<SharedImage>(std::move(rotated));
		shared->setMatrix(matrix);
		set.replace(frame, shared);
	}

	bool XrayPositioning::loadHelicalDetectorShape(SharedImageSet& set, int frame, float offsetX)
	{
		if (!m_helicalDetectorShape.isValid())
			return false;
		const std::vector<uint8_t>& bytes = m_helicalDetectorShape.value();
		std::string text(bytes.begin(), bytes.end());
		// A value of odd length carries a zero byte of padding in the file.
		while (!text.empty() && text.back() == '\0')
			text.pop_back();
		const std::string shape = String::trim(text);
		if (shape == "FLAT")
			return false;
		if (shape != "CYLINDRICAL")
		{
			LOG_ERROR(kIodCategory, "Unknown detector shape " << shape);
			return false;
		}
		DetectorPropertiesDataComponent& detector = DetectorPropertiesDataComponent::getOrCreate(set);
		detector.p_curvature = DetectorPropertiesDataComponent::CYLINDRICAL;
		std::vector<Eigen::Vector2d> offsets = detector.p_curvedOffsets.value();
		offsets.resize(size_t(set.size()), Eigen::Vector2d::Zero());
		offsets[size_t(frame)] = Eigen::Vector2d(offsetX, 0.0);
		detector.p_curvedOffsets = offsets;
		return true;
	}

	// ----- biplanar fan-beam standard geometry -----

	void XrayPositioning::loadBiplanar(SharedImageSet& set, ConeBeamGeometry& geometry, int frame)
	{
		geometry.m_useFanBeam = true;
		// The frames keep their pixels as loaded; they are announced as changed all the same.
		if (SharedImage* shared = set.get(frame))
			shared->setDirtyMem();
		const int plane = biplanarPlane(set, frame);
		const Image* image = set.img(frame);
		const ConeBeamGeometry standard =
			SpecificProjectionGeometries::EOS::standardGeometry(image ? image->height() : 0, image ? image->spacing()[1] : 0.0);
		for (ConeBeamGeometry::Par par : {ConeBeamGeometry::SourceDetDistance, ConeBeamGeometry::SourcePatDistance,
										  ConeBeamGeometry::DetSizeX, ConeBeamGeometry::DetSizeY})
			geometry.m_pars[par] = standard.m_pars[par];
		geometry.setIsoMatrix(Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0.0, 0.0, 180.0)));
		if (geometry.m_offsets.size() <= size_t(frame))
			geometry.m_offsets.resize(size_t(frame) + 1, Eigen::Vector3d::Zero());
		geometry.m_offsets[size_t(frame)] = standard.m_offsets[size_t(plane)];
		if (geometry.m_angles.size() <= size_t(frame))
			geometry.m_angles.resize(size_t(frame) + 1, 0.0);
		geometry.m_angles[size_t(frame)] = standard.m_angles[size_t(plane)];
		set.components().getOrCreate<ConeBeamMetadata>()->setI0(0.0);
	}

	int XrayPositioning::biplanarPlane(const SharedImageSet& set, int frame)
	{
		if (m_imageType.exists() && m_imageType.isValid())
		{
			const std::string& type = m_imageType.value();
			if (String::contains(type, "BIPLANE B"))
				return 1;
			if (String::contains(type, "BIPLANE A"))
				return 0;
			registerError(Dicom::Error(7, 0, "Image type with value " + type + " not recognized"));
		}
		const Image* image = set.img(frame);
		return image && image->width() == 1764 ? 1 : 0;
	}
}
