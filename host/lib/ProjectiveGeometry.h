#pragma once

#include <Eigen/Core>

#include <vector>

/// Pinhole-camera conversions between the computer-vision form P = K·[R | t] (world to pixels) and
/// the OpenGL form (projection · model-view, world to clip coordinates).
///
/// Conventions, fixed here once for the whole system:
/// - Pixels. Pixel (u, v) has its centre at integer coordinates: u counts columns from the left,
///   v counts rows from the top (v grows downwards). An image of w × h pixels covers
///   [−0.5, w − 0.5] × [−0.5, h − 0.5]; its centre is ((w − 1)/2, (h − 1)/2).
/// - Texture coordinates (s, t) ∈ [0, 1]² have their origin at the top-left image corner, t growing
///   downwards: u = s·w − 0.5, v = t·h − 0.5.
/// - Normalised device coordinates are OpenGL's, y pointing up:
///       x_ndc = (2u + 1)/w − 1,     y_ndc = 1 − (2v + 1)/h,
///   so the top-left image corner (−0.5, −0.5) is (−1, +1) and the bottom-right corner is (+1, −1).
/// - Eye space is OpenGL's (camera at the origin looking along −z, y up); camera space of K·[R | t] is
///   the computer-vision one (looking along +z, y down). The two differ by diag(1, −1, −1), which is a
///   proper rotation, so a model-view matrix is diag(1, −1, −1, 1)·[R | t].
/// - Clip depth is the standard OpenGL frustum depth between the given near and far distances; the
///   fourth clip component is the distance in front of the camera along its viewing axis.
/// - K is upper triangular with K(2,2) = 1: K(0,0) = fx, K(1,1) = fy (pixels), K(0,1) the skew,
///   (K(0,2), K(1,2)) the principal point in pixels. The source (camera centre) is −Rᵀ·t.
/// - Detector corners handed to computeProjectionMatrix are the outer corners of the image in the order
///   top-left, top-right, bottom-right, bottom-left, i.e. the pixel positions (−0.5, −0.5),
///   (w − 0.5, −0.5), (w − 0.5, h − 0.5), (−0.5, h − 0.5).
namespace Ostrelan::ProjectiveGeometry
{
	using Matrix3x4d = Eigen::Matrix<double, 3, 4>;

	/// The cross-product matrix [v]×, so that [v]×·w = v × w.
	inline Eigen::Matrix3d crossMatrix(const Eigen::Vector3d& v)
	{
		Eigen::Matrix3d m;
		m << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
		return m;
	}

	/// Splits P into K·[R | t] up to a scale factor. K is upper triangular with a positive diagonal and
	/// K(2,2) = 1. With ensureRotation true, the sign of P is chosen so that R is a proper rotation
	/// (det R = +1). With ensureRotation false, the scale factor is positive (P's own sign is kept), so
	/// a mirrored camera (det of the left 3×3 block of P below zero) yields det R = −1.
	/// Returns false, leaving the outputs unchanged, when the left 3×3 block of P is singular.
	bool decomposeProjectionMatrix(const Matrix3x4d& P, Eigen::Matrix3d& K, Eigen::Matrix3d& R, Eigen::Vector3d& t,
								   bool ensureRotation = false);

	/// Turns an OpenGL world-to-clip matrix for an image of width × height pixels into the 3×4 pixel
	/// projection matrix (rows 0, 1 and 3 of the clip matrix mapped by the viewport of the conventions).
	void convertOpenGlToComputerVisionProjectionMatrix(const Eigen::Matrix4d& clip, int width, int height,
													   Matrix3x4d& P);
	Matrix3x4d convertOpenGlToComputerVisionProjectionMatrix(const Eigen::Matrix4d& clip, int width, int height);

	/// OpenGL projection and model-view matrices of the camera K·[R | t] for an image of width × height
	/// pixels and the depth range [near, far]. convertOpenGlToComputerVisionProjectionMatrix of
	/// projection · modelView gives back K·[R | t] exactly (up to rounding). With topLeftOrigin true the
	/// second row of the projection is negated, so that normalised y grows downwards with the rows.
	void convertComputerVisionToOpenGlProjectionMatrix(const Eigen::Matrix3d& K, const Eigen::Matrix3d& R,
													   const Eigen::Vector3d& t, int width, int height, double near,
													   double far, Eigen::Matrix4d& projection,
													   Eigen::Matrix4d& modelView, bool topLeftOrigin = false);

	/// The pinhole camera with its centre at source that sees the four detector corners c1…c4 (world
	/// coordinates, order top-left, top-right, bottom-right, bottom-left) at the four corners of a
	/// width × height image. Returns false, leaving the outputs unchanged, for degenerate input
	/// (coincident or collinear corners, source in the detector plane).
	bool computeProjectionMatrix(const Eigen::Vector3d& source, const Eigen::Vector3d& c1, const Eigen::Vector3d& c2,
								 const Eigen::Vector3d& c3, const Eigen::Vector3d& c4, int width, int height,
								 Eigen::Matrix3d& K, Eigen::Matrix3d& R, Eigen::Vector3d& t);

	/// Back-projects the normalised image point p of the OpenGL world-to-clip matrix P: p ∈ [0, 1]² maps
	/// to normalised device coordinates 2p − 1 on both axes (so the row direction is whatever P's second
	/// row says). source receives the camera centre; point receives the point of the ray through p that
	/// lies at the given depth in front of the camera, measured along the viewing axis.
	/// Returns false, leaving the outputs unchanged, when P has no finite camera centre.
	bool reproject(const Eigen::Matrix4d& P, const Eigen::Vector2d& p, double depth, Eigen::Vector3d& source,
				   Eigen::Vector3d& point);

	/// Linear estimate (normalised DLT) of P from at least six 3-D/2-D correspondences, scaled so that the
	/// left 3×3 block has a positive determinant. Returns false for too few or degenerate points.
	bool computeProjectionMatrix(const std::vector<Eigen::Vector3d>& X, const std::vector<Eigen::Vector2d>& x,
								 Matrix3x4d& P);

	/// Pose candidates [R | t] of a calibrated camera from 3-D points X and their normalised image points
	/// x̂ (pixel positions mapped by K⁻¹, so the camera is K = I without distortion). General point sets
	/// give one globally optimal pose (SQPnP, at least 3 points); coplanar sets (planarity of
	/// Geometry::fitPlane below 0.01, at least 4 points) are ambiguous and give the two poses of the
	/// planar solution (IPPE), the one with the smaller reprojection error first. P1 receives the first
	/// candidate; when a second exists, P2 receives it and two is set (otherwise two is cleared and P2
	/// is untouched). Returns false, leaving P1 and P2 unchanged, for lists of different lengths, too
	/// few or non-finite points, collinear points or a failed solve.
	bool computeProjectionMatrix(const std::vector<Eigen::Vector3d>& X, const std::vector<Eigen::Vector2d>& xNormalized,
								 Matrix3x4d& P1, Matrix3x4d& P2, bool& two);

	/// Mean Euclidean distance in pixels between the projections of X under P and x (0 for no points;
	/// the lists must have equal length, otherwise NaN is returned).
	double computeReprojectionError(const Matrix3x4d& P, const std::vector<Eigen::Vector3d>& X,
									const std::vector<Eigen::Vector2d>& x);

	/// Mean pixel distance over the visible frame–marker pairs of a calibration. visibility has one row
	/// per frame and one column per marker; observations[f] lists the image points of frame f's visible
	/// markers in ascending marker order. Pairs without an observation are ignored.
	double computeReprojectionError(const Eigen::Matrix3d& K, const std::vector<Eigen::Matrix3d>& R,
									const std::vector<Eigen::Vector3d>& t, const std::vector<Eigen::Vector3d>& markers,
									const std::vector<std::vector<Eigen::Vector2d>>& observations,
									const Eigen::Matrix<unsigned char, Eigen::Dynamic, Eigen::Dynamic>& visibility);

	/// Homography H with H·(from, 1) ∝ (to, 1), by the normalised DLT over at least four pairs,
	/// scaled so that H(2,2) = 1 where possible. Returns false for too few or degenerate points.
	bool computeHomography2D(const std::vector<Eigen::Vector2d>& from, const std::vector<Eigen::Vector2d>& to,
							 Eigen::Matrix3d& H);
}
