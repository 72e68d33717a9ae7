/*
 * Reads, checks, writes and converts the geometry of projection frames. FullGeometryRepresentation
 * is the common form: legacy geometries and camera matrices are turned into it, and the OpenCV,
 * OpenGL and image matrices are derived from it. The set forms fetch a frame's representation and
 * call the form for a single one, though some answer from the parametric geometry if the set is
 * legacy. In detector space the source lies at negative z, so the source-detector distance is -z.
 * Failure shows as NaN values, an empty result, false or a text naming the problem.
 */
#include "ct/data/GeometryUtils.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/DetectorDataComponent.h"
#include "ct/data/LegacyGeometryAccess.h"
#include "ct/data/SourceDataComponent.h"

#include "host/core/Log.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <utility>

namespace Ostrelan::CT::GeometryUtils
{
	namespace
	{
		const char* const kCategory = "CT.GeometryUtils";
		constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

		// Gives the rotation closest to X by dropping the singular values from X = U S V^T. If U
		// V^T is a reflection (determinant -1), the direction with the smallest singular value is
		// flipped, so the result has determinant +1. A uniformly scaled rotation 2R gives back R.
		Eigen::Matrix3d rotationFactor(const Eigen::Matrix3d& X)
		{
			Eigen::JacobiSVD<Eigen::Matrix3d> svd(X, Eigen::ComputeFullU | Eigen::ComputeFullV);
			const Eigen::Matrix3d U = svd.matrixU(), V = svd.matrixV();
			Eigen::Vector3d d(1.0, 1.0, (U * V.transpose()).determinant() < 0.0 ? -1.0 : 1.0);
			return U * d.asDiagonal() * V.transpose();
		}

		/// The frame's representation from its components and image, or nothing (reported) when the frame
		/// has no geometry.
		std::optional<FullGeometryRepresentation> frameRepresentation(const SharedImageSet& set, int frame,
																	  bool withDescriptor = true)
		{
			const SourceDataComponent* source = SourceDataComponent::get(set, frame);
			const DetectorDataComponent* detector = DetectorDataComponent::get(set, frame);
			const SharedImage* image = set.get(frame);
			if (frame < 0 || !source || !detector || !image)
			{
				LOG_ERROR(kCategory, "Frame " << frame << " of the set carries no per-frame geometry "
											  "(SourceDataComponent and DetectorDataComponent).");
				return std::nullopt;
			}
			std::optional<ImageDescriptorWorld> descriptor;
			if (withDescriptor)
				descriptor = image->descriptorWorld();
			return FullGeometryRepresentation(*source, *detector, descriptor);
		}

		// Null for a set without metadata as well as for a modern one, so a non-null result means
		// that the parametric geometry applies.
		const ConeBeamMetadata* legacyMetadata(const SharedImageSet& set)
		{
			const ConeBeamMetadata* metadata = set.components().get<ConeBeamMetadata>();
			return metadata && metadata->usingLegacyGeometry() ? metadata : nullptr;
		}

		bool requireDescriptor(const FullGeometryRepresentation& r)
		{
			if (r.detectorDescriptor)
				return true;
			LOG_ERROR(kCategory, "This conversion needs the detector image descriptor, which the geometry lacks.");
			return false;
		}

		Eigen::Matrix4d nanMatrix4() { return Eigen::Matrix4d::Constant(kNaN); }
	}

	// Gives one representation per frame, in frame order, so that list index and frame number
	// agree. The list is empty if the metadata or a component of any frame is missing.
	std::vector<FullGeometryRepresentation> perFrameGeometry(const SharedImageSet& set)
	{
		const int n = set.size();
		std::vector<FullGeometryRepresentation> result;
		const ConeBeamMetadata* metadata = set.components().get<ConeBeamMetadata>();
		if (!metadata)
		{
			LOG_ERROR(kCategory, "The set carries no ConeBeamMetadata.");
			return result;
		}
		if (metadata->usingLegacyGeometry())
		{
			// The dereference below relies on legacyFrameGeometry() giving a value for each index
			// from 0 to n - 1 of a legacy set.
			result.reserve(size_t(n));
			for (int i = 0; i < n; ++i)
				result.push_back(*legacyFrameGeometry(set, i));
			return result;
		}
		result.reserve(size_t(n));
		int missing = 0, first = -1;
		for (int i = 0; i < n; ++i)
		{
			const SourceDataComponent* source = SourceDataComponent::get(set, i);
			const DetectorDataComponent* detector = DetectorDataComponent::get(set, i);
			if (!source || !detector)
			{
				// Only the first frame without geometry is remembered, while the count runs on to
				// the end for the message.
				if (missing++ == 0)
					first = i;
				continue;
			}
			result.emplace_back(*source, *detector, set.get(i)->descriptorWorld());
		}
		// A partial list would let the geometry of later frames be taken for that of earlier ones. One
		// message for the set: a scan of hundreds of frames without geometry is one fault, not hundreds.
		if (missing > 0)
		{
			LOG_ERROR(kCategory, "The projection set has no geometry (source and detector position) for "
									 << missing << " of its " << n << " frames, the first being frame " << first
									 << "; it cannot be projected into or reconstructed until every frame has one.");
			result.clear();
		}
		return result;
	}

	// Gives nothing, without a message, if the set is not legacy or does not hold the frame; the
	// caller has to test the result.
	std::optional<FullGeometryRepresentation> legacyFrameGeometry(const SharedImageSet& set, int frame)
	{
		const ConeBeamMetadata* metadata = legacyMetadata(set);
		if (!metadata || frame < 0 || frame >= set.size())
			return std::nullopt;
		FullGeometryRepresentation r = convertConeBeamGeometryFrame(metadata->geometry(), frame, set.size());
		// The legacy detector is one pixel of the whole detector's size: give it the frame image's pixels.
		if (r.detectorDescriptor)
		{
			ImageDescriptorWorld d = *r.detectorDescriptor;
			const Eigen::Vector3i dims = set.get(frame)->dimensions();
			// The physical size stays and is spread over the image's pixels: 400 mm over 1000
			// columns gives a spacing of 0.4 mm. The spacing is computed before the dimensions are
			// set, because the extent depends on both.
			d.setSpacing(d.extent().cwiseQuotient(dims.cast<double>()), false);
			d.setDimensions(dims, false);
			r.detectorDescriptor = d;
		}
		return r;
	}

	// Numbers the frames by their present position: in a set of three they get (0, 3), (1, 3) and
	// (2, 3). Earlier indices are lost, and missing detector components are created.
	void resetPersistentIndexAndRange(SharedImageSet& set)
	{
		const int n = set.size();
		for (int i = 0; i < n; ++i)
			if (DetectorDataComponent* detector = DetectorDataComponent::getOrCreate(set, i))
				detector->p_persistentIndexAndRange = Eigen::Vector2i(i, n);
	}

	// The first test that fails supplies the text; for a usable geometry the text is left as it
	// was.
	bool isUsableGeometry(const FullGeometryRepresentation& r, std::string& problem)
	{
		const Eigen::Vector3d& s = r.locationSourceInDetectorSpace;
		const Eigen::Matrix4d& W = r.matrixWorldToDetector;
		// Must come first: comparisons with NaN are false, so a NaN depth would pass both tests of
		// z below.
		if (!s.allFinite() || !W.allFinite())
			problem = "its source position or world-to-detector matrix is not finite";
		else if (s.z() == 0.0)
			problem = "its source lies in the detector plane (source-detector distance 0)";
		else if (s.z() > 0.0)
		{
			// The distance printed is negative here: a source at z = 5 is reported with distance
			// -5.
			std::ostringstream text;
			text << "its source lies behind the detector plane (source-detector distance " << -s.z() << ")";
			problem = text.str();
		}
		else if (!Eigen::FullPivLU<Eigen::Matrix4d>(W).isInvertible())
			problem = "its world-to-detector matrix is singular";
		else if (r.detectorDescriptor && !r.detectorDescriptor->spacing.allFinite())
			problem = "its pixel size is not finite";
		else if (r.detectorDescriptor && !(r.detectorDescriptor->spacing.head<2>().array() > 0.0).all())
			problem = "its pixel size is not positive";
		else
			return true;
		return false;
	}

	std::string legacyGeometryProblem(const ConeBeamGeometry& geometry, int frames)
	{
		return legacyGeometryMisfit(geometry, frames).second;
	}

	// Returns the key of the first unfit value together with a message, or two empty strings if
	// the geometry fits. The key lets a caller point to the setting concerned.
	std::pair<std::string, std::string> legacyGeometryMisfit(const ConeBeamGeometry& geometry, int frames)
	{
		// The detector sizes are needed in any case, the two distances only if some frame has to
		// use them. With 100 frames asked for and 60 matrices stored, the last 40 frames need
		// them, so they are checked too.
		std::vector<std::pair<const char*, double>> lengths{{"detSizeX", LegacyGeometryAccess::detSizeX(geometry)},
															{"detSizeY", LegacyGeometryAccess::detSizeY(geometry)}};
		// Frames without a stored matrix take the parametric frustum.
		if (!geometry.m_useMatrices || geometry.m_projMatrices.size() < size_t(std::max(frames, 0)))
			lengths.insert(lengths.begin(), {{"sourceDetDistance", LegacyGeometryAccess::sourceDetDistance(geometry)},
											 {"sourcePatDistance", LegacyGeometryAccess::sourcePatDistance(geometry)}});
		for (const auto& [key, value] : lengths)
			if (!(std::isfinite(value) && value > 0.0))
			{
				std::ostringstream text;
				text << "the geometry's \"" << key << "\" is " << value << "; it must be a finite positive length";
				return {key, text.str()};
			}
		// The iso-centre on or behind the detector plane: the object cannot stand between source and detector.
		if (lengths.size() == 4 && lengths[1].second >= lengths[0].second)
		{
			// Four entries mean that the two distances were inserted in front, so index 0 is
			// "sourceDetDistance" and index 1 "sourcePatDistance". Two values of 1000 are refused
			// as well, since equality puts the iso-centre on the detector.
			std::ostringstream text;
			text << "the geometry's \"sourcePatDistance\" " << lengths[1].second << " is not less than its \"sourceDetDistance\" "
				 << lengths[0].second << "; the iso-centre must lie between the source and the detector";
			return {lengths[1].first, text.str()};
		}
		return {};
	}

	// Returns the first obstacle to projecting with the selected frames, or an empty text if there
	// is none, and leaves the reporting to the caller. The tests go from the set to its frames, as
	// the later ones need at least one selected frame.
	std::string projectionFramesProblem(const SharedImageSet& set)
	{
		const ConeBeamMetadata* metadata = set.components().get<ConeBeamMetadata>();
		if (!metadata)
			return "the set carries no cone-beam metadata";
		const std::vector<int> frames = set.selection().selectedIndices(set.size(), Selection::EmptyIsAll);
		if (set.size() == 0)
			return "the set holds no frame";
		if (frames.empty())
			return "none of its " + std::to_string(set.size()) + " frames is selected";
		const auto sizeText = [&](int i) {
			const Eigen::Vector3i d = set.get(i)->dimensions();
			return std::to_string(d.x()) + " x " + std::to_string(d.y()) + " x " + std::to_string(d.z());
		};
		// Sizes are compared with the first selected frame only; frames outside the selection may
		// differ.
		for (int i : frames)
			if (set.get(i)->dimensions() != set.get(frames.front())->dimensions())
				return "frame " + std::to_string(i) + " is " + sizeText(i) + " pixels but frame " + std::to_string(frames.front()) +
					   " is " + sizeText(frames.front()) + "; all frames must have one size";
		// The last selected index plus one is the number of matrices that must be stored for each
		// selected frame to have its own: selecting frames 2, 5 and 9 needs 10. This takes the
		// indices to be in ascending order.
		if (metadata->usingLegacyGeometry())
			if (std::string problem = legacyGeometryProblem(metadata->geometry(), frames.back() + 1); !problem.empty())
				return problem;
		for (int i : frames)
		{
			// Stays empty if a modern frame lacks either component, which the test below turns
			// into a message.
			std::optional<FullGeometryRepresentation> r;
			if (metadata->usingLegacyGeometry())
				r = legacyFrameGeometry(set, i);
			else if (const SourceDataComponent* source = SourceDataComponent::get(set, i))
				if (const DetectorDataComponent* detector = DetectorDataComponent::get(set, i))
					r = FullGeometryRepresentation(*source, *detector, set.get(i)->descriptorWorld());
			if (!r)
				return "frame " + std::to_string(i) + " carries no geometry (source and detector components)";
			std::string problem;
			if (!isUsableGeometry(*r, problem))
				return "the geometry of frame " + std::to_string(i) + " is not usable: " + problem;
		}
		return {};
	}

	// All tests come before the first write, so a refused geometry leaves the frame unchanged.
	bool applyFullGeometryRepresentation(SharedImageSet& set, const FullGeometryRepresentation& r, int frame)
	{
		SharedImage* image = set.get(frame);
		if (frame < 0 || !image)
		{
			LOG_ERROR(kCategory, "Cannot write the geometry of frame " << frame << ": the set has " << set.size()
																	   << " frames.");
			return false;
		}
		std::string problem;
		if (!isUsableGeometry(r, problem))
		{
			LOG_ERROR(kCategory, "Cannot write the geometry of frame " << frame << ": " << problem
																	   << "; the frame was left as it was.");
			return false;
		}
		if (r.detectorDescriptor)
		{
			// The descriptor may have another pixel count than the image, so its physical extent
			// is kept and divided by the image's own dimensions: 400 mm on 800 columns gives 0.5
			// mm.
			const Eigen::Vector3d spacing = r.detectorDescriptor->extent().cwiseQuotient(image->dimensions().cast<double>());
			image->setSpacing(spacing, false);
			set.setMatrixFromWorld(r.detectorDescriptor->matrixFromWorld(), frame, false);
		}
		else
			Log::log(3, "", "Trying to apply full x-ray geometry representation without ImageDescriptorWorld", "", -1);
		// Reached without a descriptor too; the frame then keeps its spacing and image matrix, and
		// only its components are written.
		SourceDataComponent::getOrCreate(set, frame)->p_locationSourceInDetectorSpace = r.locationSourceInDetectorSpace;
		DetectorDataComponent* detector = DetectorDataComponent::getOrCreate(set, frame);
		detector->p_matrixWorldToDetector = r.matrixWorldToDetector;
		detector->p_persistentIndexAndRange = r.persistentIndexAndRange;
		return true;
	}

	// Works in two passes, testing every frame before writing the first, so that one unusable
	// geometry does not leave the set half written. Entries beyond the number of frames are
	// ignored.
	bool applyFullGeometryRepresentation(SharedImageSet& set, const std::vector<FullGeometryRepresentation>& list)
	{
		const int n = set.size();
		if (list.size() < size_t(n))
		{
			LOG_ERROR(kCategory, "Cannot write " << list.size() << " frame geometries into a set of " << n
												 << " frames; nothing was written.");
			return false;
		}
		for (int i = 0; i < n; ++i)
		{
			std::string problem;
			if (!isUsableGeometry(list[size_t(i)], problem))
			{
				LOG_ERROR(kCategory, "Cannot write the frame geometries: the geometry of frame " << i << " is not usable ("
																							   << problem << "); nothing was written.");
				return false;
			}
		}
		// The single form repeats the test already passed above, so its result is not looked at
		// again.
		for (int i = 0; i < n; ++i)
			applyFullGeometryRepresentation(set, list[size_t(i)], i);
		return true;
	}

	std::vector<FullGeometryRepresentation> convertConeBeamGeometryToPerFrameGeometry(const ConeBeamGeometry& geometry,
																					  int numFrames)
	{
		std::vector<FullGeometryRepresentation> result;
		// Without the maximum, a negative count would become a huge size_t and the reservation
		// would fail.
		result.reserve(size_t(std::max(numFrames, 0)));
		for (int i = 0; i < numFrames; ++i)
			result.push_back(convertConeBeamGeometryFrame(geometry, i, numFrames));
		return result;
	}

	// Takes the way through a camera matrix: the frame's OpenGL matrix becomes a 3 x 4 projection
	// for an image of one pixel, which is split into K, R and t and put together again as source
	// and detector matrix. With a single pixel, the spacing is the size of the whole detector.
	FullGeometryRepresentation convertConeBeamGeometryFrame(const ConeBeamGeometry& geometry, int frame, int numFrames)
	{
		const Eigen::Matrix4d G = geometry.matrix(frame, numFrames);
		const Matrix3x4d P = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(G, 1, 1);
		// The parts start as NaN, so if the decomposition leaves them unfilled, the test for
		// finite values in frameGeometryFromOpenCVMatrixComponents() reports it.
		Eigen::Matrix3d K = Eigen::Matrix3d::Constant(kNaN), R = Eigen::Matrix3d::Constant(kNaN);
		Eigen::Vector3d t = Eigen::Vector3d::Constant(kNaN);
		ProjectiveGeometry::decomposeProjectionMatrix(P, K, R, t, true);
		Eigen::Vector2d spacing(LegacyGeometryAccess::detSizeX(geometry), LegacyGeometryAccess::detSizeY(geometry));
		const double fx = K(0, 0), fy = K(1, 1);
		if (std::abs(spacing.y() / spacing.x() - fx / fy) > 1e-6)
			spacing.y() = spacing.y() * fx / fy;
		FullGeometryRepresentation r = frameGeometryFromOpenCVMatrixComponents(K, R, t, spacing, Eigen::Vector2i(1, 1));
		// The component form knows no frame and leaves (-1, -1), so the index and range are filled
		// in here.
		r.persistentIndexAndRange = Eigen::Vector2i(frame, numFrames);
		return r;
	}

	// Turns a pinhole camera into a source position and a world-to-detector matrix whose origin is
	// the detector centre. matrixComponentsOpenCVToImage() goes the opposite way.
	FullGeometryRepresentation frameGeometryFromOpenCVMatrixComponents(const Eigen::Matrix3d& K, const Eigen::Matrix3d& R,
																	   const Eigen::Vector3d& t, const Eigen::Vector2d& spacing,
																	   const Eigen::Vector2i& size)
	{
		// Written as a negated test so that a NaN spacing, which is not greater than 0, is refused
		// too.
		if (!(spacing.array() > 0.0).all() || !spacing.allFinite() || (size.array() <= 0).any())
		{
			LOG_ERROR(kCategory, "No frame geometry for a detector of " << size.x() << " x " << size.y() << " pixels of "
																		<< spacing.x() << " x " << spacing.y() << " mm.");
			// A geometry filled with NaN is refused by isUsableGeometry(), so a caller that passes
			// it on cannot write it into a frame.
			return FullGeometryRepresentation(Eigen::Vector3d::Constant(kNaN), nanMatrix4(), Eigen::Vector2i(-1, -1));
		}
		if (!K.allFinite() || !R.allFinite() || !t.allFinite())
		{
			LOG_ERROR(kCategory, "No frame geometry for a camera that is not finite (a singular projection matrix).");
			return FullGeometryRepresentation(Eigen::Vector3d::Constant(kNaN), nanMatrix4(), Eigen::Vector2i(-1, -1));
		}
		ImageDescriptorWorld descriptor(ImageDescriptor(PixelType::Float, size.x(), size.y(), 1, 1));
		descriptor.setSpacing(Eigen::Vector3d(spacing.x(), spacing.y(), 1.0), false);
		const double sx = spacing.x(), sy = spacing.y();
		// The offset of the principal point from the centre of the pixel grid gives x and y, and
		// the focal length gives the distance, all scaled from pixels to mm. With 101 columns of
		// 0.5 mm, a principal point at 60 and a focal length of 2000, x is 0.5 * (60 - 50) = 5 and
		// z is -1000.
		const Eigen::Vector3d s(sx * (K(0, 2) - (size.x() - 1) / 2.0), sy * (K(1, 2) - (size.y() - 1) / 2.0), -sx * K(0, 0));
		Eigen::Matrix4d W = Eigen::Matrix4d::Identity();
		W.block<3, 3>(0, 0) = R;
		// R x + t places a world point relative to the source. Adding s moves the origin to the
		// detector centre, so the source itself, where R x + t is zero, lands on s.
		W.block<3, 1>(0, 3) = t + s;
		return FullGeometryRepresentation(s, W, Eigen::Vector2i(-1, -1), descriptor);
	}

	FullGeometryRepresentation frameGeometryFromOpenCVMatrix(const Matrix3x4d& P, int width, int height,
															 const Eigen::Vector2d& spacing)
	{
		Eigen::Matrix3d K = Eigen::Matrix3d::Constant(kNaN), R = Eigen::Matrix3d::Constant(kNaN);
		Eigen::Vector3d t = Eigen::Vector3d::Constant(kNaN);
		// The left 3 x 3 block must be invertible, because otherwise the camera has no finite
		// centre and there is no source position to derive.
		if (!P.allFinite() || !Eigen::FullPivLU<Eigen::Matrix3d>(P.leftCols<3>()).isInvertible() ||
			!ProjectiveGeometry::decomposeProjectionMatrix(P, K, R, t, true))
		{
			LOG_ERROR(kCategory, "No frame geometry for a projection matrix that is singular or not finite.");
			return FullGeometryRepresentation(Eigen::Vector3d::Constant(kNaN), nanMatrix4(), Eigen::Vector2i(-1, -1));
		}
		Eigen::Vector2d s = spacing;
		const double fx = K(0, 0), fy = K(1, 1);
		if (std::abs(s.y() / s.x() - fx / fy) > 1e-6)
			s = Eigen::Vector2d(s.x(), s.y() * fx / fy);
		return frameGeometryFromOpenCVMatrixComponents(K, R, t, s, Eigen::Vector2i(width, height));
	}

	FullGeometryRepresentation frameGeometryFromOpenGLMatrix(const Eigen::Matrix4d& G, int width, int height,
															 const Eigen::Vector2d& spacing)
	{
		const Matrix3x4d P = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(G, width, height);
		return frameGeometryFromOpenCVMatrix(P, width, height, spacing);
	}

	// With an image of 1 x 1 pixel, the spacing given here is the size of the whole detector.
	FullGeometryRepresentation frameGeometryFromOpenGLMatrix(const Eigen::Matrix4d& G, const Eigen::Vector2d& spacing)
	{
		return frameGeometryFromOpenGLMatrix(G, 1, 1, spacing);
	}

	// ---- derived matrices ----

	std::tuple<Eigen::Matrix3d, Eigen::Matrix3d, Eigen::Vector3d> matrixComponentsOpenCVToImage(const FullGeometryRepresentation& r)
	{
		// Without a descriptor A stays the identity, and image space is the same as detector
		// space.
		Eigen::Matrix4d A = Eigen::Matrix4d::Identity();
		if (r.detectorDescriptor)
			A = r.detectorDescriptor->matrixFromWorld();
		const Eigen::Matrix4d M = A * r.matrixWorldToDetector;
		const Eigen::Vector3d S = (A * r.locationSourceInDetectorSpace.homogeneous()).head<3>();
		// K describes a camera only together with a true rotation, so scale and rounding errors in
		// the block are removed.
		const Eigen::Matrix3d R = rotationFactor(M.block<3, 3>(0, 0));
		// Undoes the t + s of frameGeometryFromOpenCVMatrixComponents(), which makes the source
		// the origin again.
		const Eigen::Vector3d t = M.block<3, 1>(0, 3) - S;
		Eigen::Matrix3d K;
		// The image plane lies at depth -S.z() from the source, and the source's foot point on it
		// is the principal point. With S = (5, 0, -1000), a point at camera x = 10 and depth 500
		// gives (1000 * 10 + 5 * 500) / 500 = 25.
		K << -S.z(), 0.0, S.x(), 0.0, -S.z(), S.y(), 0.0, 0.0, 1.0;
		return {K, R, t};
	}

	std::tuple<Eigen::Matrix3d, Eigen::Matrix3d, Eigen::Vector3d> matrixComponentsOpenCVToPixel(const FullGeometryRepresentation& r)
	{
		auto [K, R, t] = matrixComponentsOpenCVToImage(r);
		if (r.detectorDescriptor)
		{
			const Eigen::Matrix4d I = r.detectorDescriptor->imageToPixelMatrix();
			Eigen::Matrix3d B;
			// Points of the image plane have z = 0, so the third row and column of the 4 x 4
			// matrix play no part. Rows and columns 0, 1 and 3 form the 3 x 3 matrix for
			// homogeneous 2-D points.
			const int idx[3] = {0, 1, 3};
			for (int a = 0; a < 3; ++a)
				for (int b = 0; b < 3; ++b)
					B(a, b) = I(idx[a], idx[b]);
			// Only K changes on the way from image to pixel coordinates; R and t belong to the
			// camera's pose and stay.
			K = B * K;
		}
		return {K, R, t};
	}

	namespace
	{
		// Forms K [R | t]. The result maps a homogeneous world point to homogeneous 2-D
		// coordinates, which still have to be divided by the third one.
		Matrix3x4d compose(const std::tuple<Eigen::Matrix3d, Eigen::Matrix3d, Eigen::Vector3d>& krt)
		{
			const auto& [K, R, t] = krt;
			Matrix3x4d Rt;
			Rt.block<3, 3>(0, 0) = R;
			Rt.col(3) = t;
			return K * Rt;
		}
	}

	Matrix3x4d matrixOpenCVToImage(const FullGeometryRepresentation& r) { return compose(matrixComponentsOpenCVToImage(r)); }
	Matrix3x4d matrixOpenCVToPixel(const FullGeometryRepresentation& r) { return compose(matrixComponentsOpenCVToPixel(r)); }

	std::tuple<Eigen::Matrix4d, Eigen::Matrix4d> matrixComponentsGl(const FullGeometryRepresentation& r)
	{
		// The conversion needs the image's width and height in pixels, so without a descriptor
		// both matrices are NaN.
		if (!requireDescriptor(r))
			return {nanMatrix4(), nanMatrix4()};
		const auto [K, R, t] = matrixComponentsOpenCVToPixel(r);
		const double distance = -r.locationSourceInDetectorSpace.z();
		Eigen::Matrix4d projection, modelView;
		// The depth limits follow the geometry: for a source-detector distance of 1000 they are
		// 250 and 1000, so the range ends at the detector.
		ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(K, R, t, r.detectorDescriptor->width,
																		  r.detectorDescriptor->height, 0.25 * distance,
																		  distance, projection, modelView, false);
		return {projection, modelView};
	}

	Eigen::Matrix4d matrixGlToImage(const FullGeometryRepresentation& r)
	{
		const auto [projection, modelView] = matrixComponentsGl(r);
		return projection * modelView;
	}

	Eigen::Matrix4d matrixGlToImageTopLeft(const FullGeometryRepresentation& r)
	{
		auto [projection, modelView] = matrixComponentsGl(r);
		// Negating the y row mirrors the image vertically: a point at y = 0.5 after the
		// perspective division lands at -0.5.
		projection.row(1) *= -1.0;
		return projection * modelView;
	}

	Eigen::Matrix4d matrixFromWorldToImage(const FullGeometryRepresentation& r)
	{
		if (!requireDescriptor(r))
			return nanMatrix4();
		return r.detectorDescriptor->matrixFromWorld() * r.matrixWorldToDetector;
	}

	// Without a descriptor the matrix to invert is all NaN, and so is its inverse.
	Eigen::Matrix4d matrixFromImageToWorld(const FullGeometryRepresentation& r) { return matrixFromWorldToImage(r).inverse(); }

	Eigen::Vector3d sourcePositionWorld(const FullGeometryRepresentation& r)
	{
		// Takes the source back from detector space into the world. The result is not divided by
		// its fourth coordinate, so the matrix is taken to be affine, with the last row 0 0 0 1.
		const Eigen::Vector4d p = r.matrixWorldToDetector.inverse() * r.locationSourceInDetectorSpace.homogeneous();
		return p.head<3>();
	}

	// Positive for each geometry that isUsableGeometry() accepts, since the source must have
	// negative z.
	double sourceToDetectorDistance(const FullGeometryRepresentation& r) { return -r.locationSourceInDetectorSpace.z(); }

	// ---- set forms ----

	namespace
	{
		// Runs fn on the frame's representation, or returns failure after frameRepresentation()
		// has logged the cause. Result is deduced from both failure and the declared type of the
		// template, so callers wrap Constant() in a plain matrix type; a bare Eigen expression
		// would become the return type.
		template <typename Result, typename Fn>
		Result onFrame(const SharedImageSet& set, int frame, Result failure, Fn fn, bool withDescriptor = true)
		{
			if (auto r = frameRepresentation(set, frame, withDescriptor))
				return fn(*r);
			return failure;
		}

		std::tuple<Eigen::Matrix3d, Eigen::Matrix3d, Eigen::Vector3d> nanTriple()
		{
			return {Eigen::Matrix3d::Constant(kNaN), Eigen::Matrix3d::Constant(kNaN), Eigen::Vector3d::Constant(kNaN)};
		}
	}

	// Like the other set forms without a legacyMetadata() branch, this needs the per-frame
	// components; a legacy set whose frames have none gives NaN and an error.
	std::tuple<Eigen::Matrix3d, Eigen::Matrix3d, Eigen::Vector3d> matrixComponentsOpenCVToImage(const SharedImageSet& set, int frame)
	{
		return onFrame(set, frame, nanTriple(), [](const auto& r) { return matrixComponentsOpenCVToImage(r); });
	}

	std::tuple<Eigen::Matrix3d, Eigen::Matrix3d, Eigen::Vector3d> matrixComponentsOpenCVToPixel(const SharedImageSet& set, int frame)
	{
		return onFrame(set, frame, nanTriple(), [](const auto& r) { return matrixComponentsOpenCVToPixel(r); });
	}

	Matrix3x4d matrixOpenCVToImage(const SharedImageSet& set, int frame)
	{
		return onFrame(set, frame, Matrix3x4d(Matrix3x4d::Constant(kNaN)), [](const auto& r) { return matrixOpenCVToImage(r); });
	}

	Matrix3x4d matrixOpenCVToPixel(const SharedImageSet& set, int frame)
	{
		return onFrame(set, frame, Matrix3x4d(Matrix3x4d::Constant(kNaN)), [](const auto& r) { return matrixOpenCVToPixel(r); });
	}

	std::tuple<Eigen::Matrix4d, Eigen::Matrix4d> matrixComponentsGl(const SharedImageSet& set, int frame)
	{
		return onFrame(set, frame, std::tuple<Eigen::Matrix4d, Eigen::Matrix4d>(nanMatrix4(), nanMatrix4()),
					   [](const auto& r) { return matrixComponentsGl(r); });
	}

	Eigen::Matrix4d matrixGlToImage(const SharedImageSet& set, int frame)
	{
		// A legacy set answers from its parametric geometry and needs no components. The frame
		// number is not compared with the size of the set here, so sourcePositionWorld() does that
		// before it calls this.
		if (const ConeBeamMetadata* m = legacyMetadata(set))
			return m->geometry().matrix(frame, set.size());
		return onFrame(set, frame, nanMatrix4(), [](const auto& r) { return matrixGlToImage(r); });
	}

	Eigen::Matrix4d matrixGlToImageTopLeft(const SharedImageSet& set, int frame)
	{
		if (const ConeBeamMetadata* m = legacyMetadata(set))
			return m->geometry().matrixWorldToNormalizedImage(frame, set.size());
		return onFrame(set, frame, nanMatrix4(), [](const auto& r) { return matrixGlToImageTopLeft(r); });
	}

	Eigen::Matrix4d matrixFromWorldToImage(const SharedImageSet& set, int frame)
	{
		return onFrame(set, frame, nanMatrix4(), [](const auto& r) { return matrixFromWorldToImage(r); });
	}

	Eigen::Matrix4d matrixFromImageToWorld(const SharedImageSet& set, int frame)
	{
		return onFrame(set, frame, nanMatrix4(), [](const auto& r) { return matrixFromImageToWorld(r); });
	}

	Eigen::Vector3d sourcePositionWorld(const SharedImageSet& set, int frame)
	{
		if (legacyMetadata(set))
		{
			// The parametric geometry gives a matrix for any index; a frame the set does not hold has no
			// source, as in the per-frame form.
			if (frame < 0 || frame >= set.size())
			{
				LOG_ERROR(kCategory, "Frame " << frame << " lies outside the set of " << set.size() << " frames; it has no source position.");
				return Eigen::Vector3d::Constant(kNaN);
			}
			// A legacy set keeps one parametric geometry instead of per-frame parts: its source is the centre
			// of the frame's projection, the point where the x, y and w rows of the frame matrix all vanish.
			const Eigen::Matrix4d m = matrixGlToImage(set, frame);
			// Collects the three conditions as a p = b. A row (1, 0, 0, -4), for instance, demands
			// x - 4 = 0, which gives the row (1, 0, 0) in a and 4 in b.
			Eigen::Matrix3d a;
			Eigen::Vector3d b;
			// Row 2 yields the depth value, which does not have to vanish at the centre of
			// projection, so it is left out.
			const int rows[3] = {0, 1, 3};
			for (int i = 0; i < 3; ++i)
			{
				a.row(i) = m.block<1, 3>(rows[i], 0);
				b(i) = -m(rows[i], 3);
			}
			const Eigen::FullPivLU<Eigen::Matrix3d> lu(a);
			// If the three planes do not meet in a single point, as with a parallel projection,
			// there is no finite source position and the result is NaN.
			if (!m.allFinite() || !lu.isInvertible())
				return Eigen::Vector3d::Constant(kNaN);
			return lu.solve(b);
		}
		// The final false leaves the descriptor out, as the source position is computed without
		// it.
		return onFrame(set, frame, Eigen::Vector3d(Eigen::Vector3d::Constant(kNaN)),
					   [](const auto& r) { return sourcePositionWorld(r); }, false);
	}

	double sourceToDetectorDistance(const SharedImageSet& set, int frame)
	{
		// A legacy set stores no source position to read z from, so the distance is derived from
		// the frame's matrix and the parametric geometry.
		if (const ConeBeamMetadata* m = legacyMetadata(set))
			return Utils::getDetectorScaling(m->geometry().matrix(frame, set.size()), m->geometry()).second;
		return onFrame(set, frame, kNaN, [](const auto& r) { return sourceToDetectorDistance(r); });
	}
}
