#pragma once

#include <Eigen/Core>

#include <optional>
#include <tuple>
#include <vector>

namespace Ostrelan
{
	class SharedImage;
	class SharedImageSet;
}

/// Bead detection on frames of a calibration grid and the point-set fits of the grid distortion
/// correction: free functions without state, offered to client code as well.
///
/// Failures are reported by the result (NaN values, an empty list), never by an exception; the logged
/// ones are errors in the empty category.
namespace Ostrelan::CT::GridBasedDistortionCorrectionUtils
{
	/// One detected bead.
	struct BeadDetection
	{
		/// Centre in world coordinates of the frame it was found in.
		Eigen::Vector2d center = Eigen::Vector2d::Zero();
		/// Radius in world units.
		double radius = 0.0;
		/// Set by the correspondence step: the detection lies within the tolerated distance of its lattice
		/// node. Detectors create it false.
		bool withinTolerance = false;
		/// Lattice coordinates of the grid node the bead belongs to, assigned by the correspondence step;
		/// detectors leave it empty.
		std::optional<Eigen::Vector2i> gridIndex;
		/// Strength of the detection (the larger wins a lattice node): the Hough detector's detection
		/// threshold, the opening detector's radius.
		double score = 0.0;
	};

	/// Rotation R, scale s, translation t with to ≈ s·R·from + t.
	using Similarity = std::tuple<Eigen::Matrix2d, double, Eigen::Vector2d>;

	/// The least-squares affine map M with to ≈ M·(from, 1) (homogeneous 2-D), last row (0, 0, 1). With
	/// fewer than three independent pairs the minimum-norm solution. Lists of different lengths: an error
	/// and NaN in the first two rows.
	Eigen::Matrix3d fitAffineMatrix(const std::vector<Eigen::Vector2d>& from, const std::vector<Eigen::Vector2d>& to);

	/// The least-squares similarity: both lists centred on their centroids, s the ratio of their
	/// root-mean-square spreads, R = U·Vᵀ from the SVD of the centred cross-covariance, t = c_to − s·R·c_from.
	/// R is not corrected for reflections: a mirrored set gives det R = −1 (callers may rely on it). All
	/// `from` points equal give an infinite scale (NaN when all `to` points are equal too). Lists of
	/// different lengths: an error and NaN everywhere.
	Similarity fitScaleAndRotation(const std::vector<Eigen::Vector2d>& from, const std::vector<Eigen::Vector2d>& to);

	/// The similarity by least median of squares: 100 trials, each an exact fit (as fitScaleAndRotation)
	/// to three distinct pairs drawn at random, scored by the median squared residual of all pairs (for an
	/// even count the upper middle one); the best trial is returned as it is, without a refit. The draws
	/// come from a generator seeded with 0 on every call, so equal input gives an equal result.
	/// Fewer than three pairs: an error, identity rotation, NaN scale, zero translation. When no trial
	/// scores below the largest finite double (every residual NaN or infinite): identity rotation, scale 0,
	/// zero translation. Lists of different lengths: an error and NaN everywhere.
	Similarity fitScaleAndRotationRobust(const std::vector<Eigen::Vector2d>& from,
										 const std::vector<Eigen::Vector2d>& to);

	/// Finds beads with the host's circle Hough transform on the frame's CPU image: radii in radiusRange
	/// (pixels), computeThreshold the transform's edge threshold, detectionThreshold its vote threshold,
	/// transformSetting its smallest distance between centres (pixels); only circles wholly inside the
	/// frame are reported. Each circle becomes a detection with the centre mapped to world (pixel z = 0),
	/// the radius times the square root of the pixel area, score = detectionThreshold; the list keeps the
	/// transform's order. A frame without a readable CPU copy or one the transform refuses: an error and an
	/// empty list.
	std::vector<BeadDetection> houghDetectPoints(SharedImage& image, Eigen::Vector2i radiusRange, float computeThreshold,
												 float detectionThreshold, int transformSetting);

	namespace detail
	{
		/// The opening step of the morphological-opening detector (below), on its own for its benchmark: a
		/// disc of radius 2 on `candidates` (bead candidates, 1 on 0), in place, so that thin structures and
		/// specks go. False when the opening fails.
		bool openBeadCandidates(SharedImageSet& candidates);
	}

	/// Finds the bright beads of a frame near the nodes of a known lattice (latticeToWorld maps homogeneous
	/// lattice coordinates (i, j, 1) to the frame's world plane), at most one per node:
	/// 1. the lattice mask: pixels whose lattice position lies closer than maxDistance (lattice units,
	///    strictly) to the nearest node;
	/// 2. a threshold: the centre of the first of 128 bins over [0, image maximum] at which the cumulative
	///    histogram of the pixels outside the mask exceeds 90 %;
	/// 3. candidates: pixels above twice the threshold inside the mask, opened with a disc of radius 2;
	/// 4. 4-connected components of the candidates; per component the centroid, and as radius the mean of
	///    the area radius √(n/π) and the distance from the centroid to the nearest pixel outside it;
	/// 5. per node the component of the larger radius (the first label on equal radii).
	/// The result is ordered by node (i, then j); every detection has `score` = `radius`, `withinTolerance`
	/// false and no `gridIndex`. Candidates or components that vanish give an engaged, empty list.
	///
	/// The frame is changed, and callers rely on it: the lattice mask stays installed on it (after a success
	/// and after a failing opening or labelling selecting the pixels near the nodes, after a failure at the
	/// histogram or the threshold the others), and after a success (or a failing labelling) its pixels are
	/// multiplied by the opened candidates and the mask (0 elsewhere).
	///
	/// Needs the GL context on the calling thread (the histogram reads the frame's GPU copy), and a frame of
	/// unsigned 8-bit or float pixels (the opening's types). Empty optional, with an error in the empty
	/// category: "Failed to compute threshold" (no background pixel, or no positive image maximum), a
	/// lattice-to-world or pixel-to-world matrix that is singular or not finite, or a failing step (the
	/// histogram, the opening, the labelling), named in the message.
	std::optional<std::vector<BeadDetection>> morphologicalOpeningDetectPoints(SharedImage& image, double maxDistance,
																			   const Eigen::Matrix3d& latticeToWorld);
}
