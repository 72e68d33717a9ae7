#pragma once

#include "ct/data/FullGeometryRepresentation.h"

#include <Eigen/Core>

#include <optional>
#include <string>
#include <utility>
#include <tuple>
#include <vector>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	class ConeBeamGeometry;
}

/// The one place where per-frame geometry is read, converted and written. Set forms build the frame's
/// representation from its source and detector components and its image descriptor; a frame without
/// those components is reported (error level, "CT.GeometryUtils") and yields NaN matrices, which the
/// consumers recognise as "no geometry".
namespace Ostrelan::CT::GeometryUtils
{
	using Matrix3x4d = Eigen::Matrix<double, 3, 4>;

	/// One representation per frame. In legacy mode from the legacy geometry (descriptors sized to the
	/// frame images). In modern mode from the frame components; when frames lack one of them, one error
	/// for the set names how many and the first, and the result is empty, so that no caller can attribute
	/// a later frame's geometry to an earlier frame.
	std::vector<FullGeometryRepresentation> perFrameGeometry(const SharedImageSet& set);
	/// The entry of perFrameGeometry for one frame of a set in legacy mode, without converting the other
	/// frames; nothing for a set not in legacy mode or a frame outside it.
	std::optional<FullGeometryRepresentation> legacyFrameGeometry(const SharedImageSet& set, int frame);
	/// Every frame's persistent index and range becomes (frame, frame count); frames without detector
	/// component get one.
	void resetPersistentIndexAndRange(SharedImageSet& set);

	/// True for a geometry that can describe a frame: finite numbers, a source in front of the detector
	/// plane (negative z in detector space), an invertible world-to-detector matrix and, with a descriptor,
	/// a positive pixel size. Otherwise false with the reason in problem.
	bool isUsableGeometry(const FullGeometryRepresentation& r, std::string& problem);
	/// Why a legacy parametric geometry cannot give usable frames 0 .. frames − 1, or empty when it can:
	/// "detSizeX" and "detSizeY" and, unless stored matrices give all those frames, "sourceDetDistance"
	/// and "sourcePatDistance" must be finite positive lengths, the latter less than the former.
	std::string legacyGeometryProblem(const ConeBeamGeometry& geometry, int frames);
	/// The same with the key of the geometry's setting that does not fit ("sourcePatDistance" for an
	/// iso-centre not before the detector); both empty when the geometry gives usable frames.
	std::pair<std::string, std::string> legacyGeometryMisfit(const ConeBeamGeometry& geometry, int frames);
	/// Why the frames of a projection set that take part (the selected ones; an empty selection selects
	/// all) cannot be projected into or reconstructed from, or empty when they can: there must be at
	/// least one, all of one size, each with a usable geometry (isUsableGeometry). The reason names the
	/// first frame at fault. Nothing is logged.
	std::string projectionFramesProblem(const SharedImageSet& set);

	/// Writes one frame (image spacing and placement when a descriptor is present, then source and
	/// detector components). False, with an error and the frame unchanged, for a frame outside the set or
	/// a geometry that is not usable.
	bool applyFullGeometryRepresentation(SharedImageSet& set, const FullGeometryRepresentation& r, int frame);
	/// Writes entry i into frame i. A list shorter than the frame count, or one with an unusable entry,
	/// writes nothing and fails clearly.
	bool applyFullGeometryRepresentation(SharedImageSet& set, const std::vector<FullGeometryRepresentation>& list);

	std::vector<FullGeometryRepresentation> convertConeBeamGeometryToPerFrameGeometry(const ConeBeamGeometry& geometry,
																					  int numFrames);
	/// Entry frame of convertConeBeamGeometryToPerFrameGeometry.
	FullGeometryRepresentation convertConeBeamGeometryFrame(const ConeBeamGeometry& geometry, int frame, int numFrames);
	/// The frame of a camera K·[R | t] on a detector of size pixels of the given spacing. A pixel size
	/// that is not positive, or a non-finite camera, is reported and gives NaN matrices.
	FullGeometryRepresentation frameGeometryFromOpenCVMatrixComponents(const Eigen::Matrix3d& K, const Eigen::Matrix3d& R,
																	   const Eigen::Vector3d& t, const Eigen::Vector2d& spacing,
																	   const Eigen::Vector2i& size);
	/// As above from a 3 x 4 projection matrix; a singular one is reported and gives NaN matrices.
	FullGeometryRepresentation frameGeometryFromOpenCVMatrix(const Matrix3x4d& P, int width, int height,
															 const Eigen::Vector2d& spacing);
	FullGeometryRepresentation frameGeometryFromOpenGLMatrix(const Eigen::Matrix4d& G, int width, int height,
															 const Eigen::Vector2d& spacing);
	FullGeometryRepresentation frameGeometryFromOpenGLMatrix(const Eigen::Matrix4d& G, const Eigen::Vector2d& spacing);

	std::tuple<Eigen::Matrix3d, Eigen::Matrix3d, Eigen::Vector3d> matrixComponentsOpenCVToImage(const FullGeometryRepresentation& r);
	std::tuple<Eigen::Matrix3d, Eigen::Matrix3d, Eigen::Vector3d> matrixComponentsOpenCVToImage(const SharedImageSet& set, int frame);
	std::tuple<Eigen::Matrix3d, Eigen::Matrix3d, Eigen::Vector3d> matrixComponentsOpenCVToPixel(const FullGeometryRepresentation& r);
	std::tuple<Eigen::Matrix3d, Eigen::Matrix3d, Eigen::Vector3d> matrixComponentsOpenCVToPixel(const SharedImageSet& set, int frame);
	Matrix3x4d matrixOpenCVToImage(const FullGeometryRepresentation& r);
	Matrix3x4d matrixOpenCVToImage(const SharedImageSet& set, int frame);
	Matrix3x4d matrixOpenCVToPixel(const FullGeometryRepresentation& r);
	Matrix3x4d matrixOpenCVToPixel(const SharedImageSet& set, int frame);
	/// (projection, model-view); needs the detector descriptor.
	std::tuple<Eigen::Matrix4d, Eigen::Matrix4d> matrixComponentsGl(const FullGeometryRepresentation& r);
	std::tuple<Eigen::Matrix4d, Eigen::Matrix4d> matrixComponentsGl(const SharedImageSet& set, int frame);
	Eigen::Matrix4d matrixGlToImage(const FullGeometryRepresentation& r);
	/// In legacy mode the legacy frame matrix.
	Eigen::Matrix4d matrixGlToImage(const SharedImageSet& set, int frame);
	Eigen::Matrix4d matrixGlToImageTopLeft(const FullGeometryRepresentation& r);
	Eigen::Matrix4d matrixGlToImageTopLeft(const SharedImageSet& set, int frame);
	Eigen::Matrix4d matrixFromWorldToImage(const FullGeometryRepresentation& r);
	Eigen::Matrix4d matrixFromWorldToImage(const SharedImageSet& set, int frame);
	Eigen::Matrix4d matrixFromImageToWorld(const FullGeometryRepresentation& r);
	Eigen::Matrix4d matrixFromImageToWorld(const SharedImageSet& set, int frame);
	Eigen::Vector3d sourcePositionWorld(const FullGeometryRepresentation& r);
	Eigen::Vector3d sourcePositionWorld(const SharedImageSet& set, int frame);
	double sourceToDetectorDistance(const FullGeometryRepresentation& r);
	/// In legacy mode from the legacy frame matrix and its detector scaling.
	double sourceToDetectorDistance(const SharedImageSet& set, int frame);
}
