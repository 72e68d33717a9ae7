/*
 * Fits affine and similarity maps between paired 2-D point lists and turns circles from a Hough
 * transform into bead detections in world coordinates. Both similarity fits share one closed-form
 * helper that takes an index list, so the plain fit walks all pairs and the robust fit hands it
 * three drawn ones. That helper reads both lists with the same index and does not check it, so
 * each public fit compares the lengths first. No state is kept between calls.
 */
#include "ct/grid/GridBasedDistortionCorrectionUtils.h"

#include "host/core/LogAndRefuse.h"
#include "host/core/RandomGenerator.h"
#include "host/lib/CircleHoughTransform.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"

#include <Eigen/Dense>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace Ostrelan::CT::GridBasedDistortionCorrectionUtils
{
	namespace
	{
		/// The detectors and fits log in the empty category.
		const char* const kGridBasedDistortionCorrectionUtilsCategory = "";

		// Marks a failed fit. NaN compares unequal even to itself, so a result has to be tested
		// with isnan or allFinite, not with ==.
		constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

		// If half of the pairs are wrong, a draw of three is free of them about once in eight; 100
		// trials then all miss with a probability near (7/8)^100, about 2e-6.
		constexpr int kRobustTrials = 100;
		/// The robust fit's draws: a fixed seed, so that equal input gives an equal result.
		constexpr uint64_t kRobustSeed = 0;

		bool sameLength(const std::vector<Eigen::Vector2d>& from, const std::vector<Eigen::Vector2d>& to, const char* fit)
		{
			if (from.size() == to.size())
				return true;
			return logAndRefuse(false, kGridBasedDistortionCorrectionUtilsCategory,
								std::string(fit) + ": the point lists differ in length (" + std::to_string(from.size()) +
									" and " + std::to_string(to.size()) + ").");
		}

		Similarity nanSimilarity()
		{
			return {Eigen::Matrix2d::Constant(kNaN), kNaN, Eigen::Vector2d::Constant(kNaN)};
		}

		/// The similarity of the pairs (from[k], to[k]) for k in the index list.
		template <typename Indices>
		Similarity similarityOf(const std::vector<Eigen::Vector2d>& from, const std::vector<Eigen::Vector2d>& to,
								const Indices& indices)
		{
			// An empty index list makes this 0, and the divisions below then give NaN centroids,
			// scale and translation instead of a trap.
			const double n = double(indices.size());
			Eigen::Vector2d cFrom = Eigen::Vector2d::Zero(), cTo = Eigen::Vector2d::Zero();
			for (size_t k : indices)
			{
				cFrom += from[k];
				cTo += to[k];
			}
			cFrom /= n;
			cTo /= n;
			// Plain sums, not means: the count is the same on both sides and cancels in the ratio
			// below.
			double spreadFrom = 0.0, spreadTo = 0.0;
			Eigen::Matrix2d h = Eigen::Matrix2d::Zero();
			for (size_t k : indices)
			{
				const Eigen::Vector2d p = from[k] - cFrom, q = to[k] - cTo;
				spreadFrom += p.squaredNorm();
				spreadTo += q.squaredNorm();
				// `to` stands on the left, so U belongs to `to` and V to `from`, and U·Vᵀ turns
				// `from` into `to`. Swapping the factors would give the inverse rotation.
				h += q * p.transpose();
			}
			// Depends on the spreads alone, not on the rotation: `from` at (±1, 0) has spread 2,
			// `to` at (0, ±2) has 8, so the scale is √4 = 2.
			const double scale = std::sqrt(spreadTo / spreadFrom);
			const Eigen::BDCSVD<Eigen::Matrix2d> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
			const Eigen::Matrix2d rotation = svd.matrixU() * svd.matrixV().transpose();
			return {rotation, scale, cTo - scale * rotation * cFrom};
		}

		/// Index list 0 … n − 1, walked without storing it.
		struct AllIndices
		{
			size_t n;
			// similarityOf asks an index list for size() and a range-for, which needs no more than
			// *, ++ and !=. The same template therefore also takes the robust fit's vector of
			// drawn indices.
			struct Iterator
			{
				size_t k;
				size_t operator*() const { return k; }
				Iterator& operator++()
				{
					++k;
					return *this;
				}
				bool operator!=(const Iterator& o) const { return k != o.k; }
			};
			size_t size() const { return n; }
			Iterator begin() const { return {0}; }
			Iterator end() const { return {n}; }
		};
	}

	Eigen::Matrix3d fitAffineMatrix(const std::vector<Eigen::Vector2d>& from, const std::vector<Eigen::Vector2d>& to)
	{
		// Supplies the last row (0, 0, 1), which neither the failure path nor the solution below
		// overwrites.
		Eigen::Matrix3d m = Eigen::Matrix3d::Identity();
		if (!sameLength(from, to, "fitAffineMatrix"))
		{
			m.topRows<2>().setConstant(kNaN);
			return m;
		}
		const Eigen::Index n = Eigen::Index(from.size());
		Eigen::MatrixXd a = Eigen::MatrixXd::Zero(2 * n, 6);
		Eigen::VectorXd b(2 * n);
		for (Eigen::Index i = 0; i < n; ++i)
		{
			// Two equations per pair, the unknowns being the first two rows of the matrix one
			// after the other. The pair (2, 3) → (5, 7) gives (2, 3, 1, 0, 0, 0)·p = 5 and (0, 0,
			// 0, 2, 3, 1)·p = 7.
			a.row(2 * i) << from[i].x(), from[i].y(), 1.0, 0.0, 0.0, 0.0;
			a.row(2 * i + 1) << 0.0, 0.0, 0.0, from[i].x(), from[i].y(), 1.0;
			b[2 * i] = to[i].x();
			b[2 * i + 1] = to[i].y();
		}
		// An SVD copes with a rank-deficient system, such as collinear points, where normal
		// equations would have no inverse.
		const Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
		const Eigen::VectorXd p = svd.solve(b);
		m.row(0) << p[0], p[1], p[2];
		m.row(1) << p[3], p[4], p[5];
		return m;
	}

	Similarity fitScaleAndRotation(const std::vector<Eigen::Vector2d>& from, const std::vector<Eigen::Vector2d>& to)
	{
		if (!sameLength(from, to, "fitScaleAndRotation"))
			return nanSimilarity();
		return similarityOf(from, to, AllIndices{from.size()});
	}

	Similarity fitScaleAndRotationRobust(const std::vector<Eigen::Vector2d>& from,
										 const std::vector<Eigen::Vector2d>& to)
	{
		if (!sameLength(from, to, "fitScaleAndRotationRobust"))
			return nanSimilarity();
		const int n = int(std::min<size_t>(from.size(), size_t(std::numeric_limits<int>::max())));
		// Also guards the drawing loop below, which could never collect three distinct indices
		// from fewer pairs.
		if (n < 3)
		{
			Log::log(Log::ERROR, kGridBasedDistortionCorrectionUtilsCategory,
					 "fitScaleAndRotationRobust: at least three point pairs are needed, got " + std::to_string(n) + ".");
			return {Eigen::Matrix2d::Identity(), kNaN, Eigen::Vector2d::Zero()};
		}

		Random::Generator generator(kRobustSeed);
		// The largest finite value, not infinity: a trial with an infinite median fails the strict
		// comparison and leaves `best` at its scale of 0.
		double bestMedian = std::numeric_limits<double>::max();
		Similarity best{Eigen::Matrix2d::Identity(), 0.0, Eigen::Vector2d::Zero()};
		std::vector<double> residuals(size_t(n), 0.0);
		for (int trial = 0; trial < kRobustTrials; ++trial)
		{
			// Remembers the indices of this trial so that a repeated draw is thrown away and drawn
			// again; a pair taken twice would leave a fit to only two points.
			std::set<int> drawn;
			std::vector<size_t> sample;
			while (sample.size() < 3)
			{
				const int k = generator.getUniformInteger<int>(0, n - 1);
				if (drawn.insert(k).second)
					sample.push_back(size_t(k));
			}
			const auto [rotation, scale, translation] = similarityOf(from, to, sample);
			for (int i = 0; i < n; ++i)
			{
				const double r = (to[i] - (scale * rotation * from[i] + translation)).squaredNorm();
				// A NaN residual counts as infinitely bad, so that the selection sees an ordered list.
				residuals[size_t(i)] = std::isnan(r) ? std::numeric_limits<double>::infinity() : r;
			}
			// Index n / 2 is the third smallest of four or five residuals. With seven pairs it is
			// the fourth, so up to three may be wrong by any amount without spoiling a good trial.
			// nth_element reorders the residuals, which does no harm because every trial refills
			// them.
			const auto middle = residuals.begin() + n / 2;
			std::nth_element(residuals.begin(), middle, residuals.end());
			// Strictly smaller, so the earliest of equally good trials stays.
			if (*middle < bestMedian)
			{
				bestMedian = *middle;
				best = {rotation, scale, translation};
			}
		}
		return best;
	}

	std::vector<BeadDetection> houghDetectPoints(SharedImage& image, Eigen::Vector2i radiusRange, float computeThreshold,
												 float detectionThreshold, int transformSetting)
	{
		std::vector<BeadDetection> result;
		// A newer GPU copy that cannot be read (no context) must not leave the transform a stale CPU copy.
		const MemImage* mem = image.syncMem() ? image.mem() : nullptr;
		if (!mem)
			return logAndRefuse(result, kGridBasedDistortionCorrectionUtilsCategory, "houghDetectPoints: the frame has no readable CPU copy.");

		CircleHoughTransform transform(mem, Eigen::Vector4i::Zero(), radiusRange);
		transform.minDistance = transformSetting;
		transform.wholeCirclesOnly = true;
		// Has to succeed before detections() is asked for the circles.
		if (!transform.compute(computeThreshold, 0.0f))
			return logAndRefuse(result, kGridBasedDistortionCorrectionUtilsCategory, "houghDetectPoints: the circle transform refused the frame.");
		const std::vector<Eigen::Vector3i> circles = transform.detections(detectionThreshold, true);

		const Eigen::Matrix4d w = image.descriptorWorld().pixelToWorldMatrix();
		// The pixel area is the determinant's magnitude: a mirrored placement has a negative one.
		const double pixelSize = std::pow(std::abs(w(0, 0) * w(1, 1) - w(1, 0) * w(0, 1)), 0.5);
		result.reserve(circles.size());
		for (const Eigen::Vector3i& c : circles)
		{
			BeadDetection d;
			d.center = (w * Eigen::Vector4d(c.x(), c.y(), 0.0, 1.0)).head<2>();
			// One factor serves both axes: with pixels of 0.5 by 0.5 the determinant is 0.25, the
			// factor 0.5, and a circle of 8 pixels gets radius 4.
			d.radius = c.z() * pixelSize;
			// The same value for every circle of a call, so the score does not rank them among
			// each other.
			d.score = double(detectionThreshold);
			result.push_back(d);
		}
		return result;
	}
}
