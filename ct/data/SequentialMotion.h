#pragma once

#include "ct/Legacy/ConeBeamFramePars.h"

#include <Eigen/Core>

#include <vector>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	class ConeBeamGeometry;

	/// Scorekeeper of a frame-by-frame (sequential) motion estimation on cone-beam shots in the legacy
	/// geometry. At construction it takes the patient motion stored in the shots' per-frame iso matrices as
	/// ground truth; during the estimation it records per frame how much the similarity improved and says
	/// whether that counts as motion; afterwards it compares the estimated motion with the ground truth.
	///
	/// Pose parameters are the six numbers of `Pose::matToEuler` (tx, ty, tz, then α, β, γ in degrees).
	/// The ground truth holds 6 · n values (n the number of shots), parameter-major: entry k · n + i is
	/// parameter k of frame i. A ground truth of any other length (set by hand, or frames added since) is
	/// treated as absent, with one warning. Output goes to the log under "CT.SequentialMotion" and into
	/// the statistics list. A plain value class: copies share the shot set and copy every list.
	class SequentialMotion
	{
	public:
		/// The shots must carry a `ConeBeamMetadata` for as long as the object is used; without one the
		/// constructor throws std::invalid_argument.
		explicit SequentialMotion(SharedImageSet& shots);

		SharedImageSet& data() const { return *m_data; }

		/// Minimum relative similarity improvement (a fraction: 0.005 is 0.5 %) for a frame to count as
		/// moved; a threshold of 0 or less lets every frame count.
		double optThreshold() const { return m_optThreshold; }
		void setOptThreshold(double threshold) { m_optThreshold = threshold; }

		const std::vector<double>& gtMotion() const { return m_gtMotion; }
		void setGroundTruth(const std::vector<double>& motion);
		/// The shots' per-frame parameters as they were at construction.
		const ConeBeamFramePars& gtPars() const { return m_gtPars; }

		/// Empty until the first `setSimRatio`; then [0] the improvement in percent, [1] the similarity
		/// before and [2] after optimising, each indexed by frame.
		const std::vector<std::vector<double>>& simRatio() const { return m_simRatio; }
		std::vector<std::vector<double>>& simRatio() { return m_simRatio; }
		const std::vector<double>& statistics() const { return m_statistics; }

		/// Records the similarity a before and b after optimising the frame; with mode ≠ 0 the improvement
		/// is weighted by the final value. True when the improvement exceeds the threshold (or the threshold
		/// is not positive); false, recording nothing, for a frame outside the shots.
		bool setSimRatio(int frame, double a, double b, int mode);

		/// Keeps only the frames (with their matrices, in order) whose recorded improvement exceeds the
		/// threshold, and sets every listed frame's motion tag to that answer. Does nothing with a threshold
		/// of 0 or less. Lists of different lengths, or a frame without a recorded improvement, change
		/// nothing and log an error.
		void chooseFramesToUse(std::vector<int>& frames, std::vector<Eigen::Matrix4d>& matrices);

		/// Mean absolute error of the estimated per-frame motion (the geometry's iso matrices) against the
		/// ground truth: of parameter par when 0 ≤ par ≤ 5, else of all six per frame and parameter. Without
		/// ground truth the estimated motion itself is averaged. For par outside 0 … 5 and with ground truth
		/// it logs the detection counts and distances and appends to the statistics (only E / G with
		/// noStatistics). absolute: frames count as truly moved when away from the iso-centre, else when
		/// they differ from the previous frame (cyclically).
		double computeError(int par, bool absolute, bool noStatistics);

		/// Logs the first frame's estimated motion (values, six pose parameters, or from the geometry's
		/// frame 0 when null) minus the last frame's ground truth.
		void printLastFirstDiff(const double* values) const;

		/// Empties the similarity lists and the statistics.
		void clear();

	private:
		/// Per frame: motion relative to the previous frame (cyclic); optionally whether the frame is moved
		/// from the iso-centre, its relative motion sum and its absolute motion sum. Empty without ground
		/// truth (outputs untouched).
		std::vector<bool> analyzeGroundTruth(std::vector<bool>* moved, std::vector<double>* motionSum,
											 std::vector<double>* absSum) const;

		int frameCount() const;
		/// Whether the ground truth is present and fits the current frame count; warns once when it does not.
		bool hasGroundTruth() const;
		ConeBeamGeometry& geometry() const;

		SharedImageSet* m_data;
		double m_optThreshold = 0.005;
		std::vector<double> m_gtMotion;
		ConeBeamFramePars m_gtPars;
		std::vector<std::vector<double>> m_simRatio;
		std::vector<double> m_statistics;
		mutable bool m_warnedGroundTruth = false;
	};
}
