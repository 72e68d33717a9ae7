#pragma once

#include "host/core/Configurable.h"
#include "host/core/Parameter.h"

#include <Eigen/Core>

#include <vector>

namespace Ostrelan
{
	class Optimizer;

	/// A smooth rigid motion over the frames of a scan, described by control points. Each control point
	/// has a pose (6 numbers in the order of Pose::matToEuler: translation, then Euler angles in degrees)
	/// and a location along the scan in [0, 1]; frame f of F sits at f / (F − 1). The first control point
	/// is at 0, the last at 1, the others start evenly spaced in between. A frame's pose is the linear
	/// interpolation of the 6 numbers of the two control points around it (in block mode, the pose of the
	/// last control point at or before it), turned into a matrix by Pose::eulerToMat.
	///
	/// The settings are parameters ("numControlPoints" and the switches below); changing them announces a
	/// change through signalParametersChanged. applyParameters changes the poses only and announces nothing.
	class MotionModel : public Configurable
	{
	public:
		struct ControlPoint
		{
			double location = 0.0;
			Eigen::Matrix<double, 6, 1> pose = Eigen::Matrix<double, 6, 1>::Zero();
		};

		/// A model for the given number of frames (at least 1), every pose the identity.
		explicit MotionModel(int frames = 1);
		MotionModel(const MotionModel& other);
		/// Assigns the settings (each parameter announces its change), the frames and the control points.
		MotionModel& operator=(const MotionModel& other);
		~MotionModel() override;

		int numberOfFrames() const { return m_frames; }

		/// The control points whose poses take part in applyParameters: all, less the first one with
		/// "fixFirstControlPoint", less the last one unless both "useLastControlPoint" and
		/// "optimizeLastControlPoint" are set.
		int numberOfControlPointsToOptimize() const;
		/// The inner control points (all but the first and the last) with "optimizeControlPointPosition", else 0.
		int numberOfControlPointLocationsToOptimize() const;
		/// 6 · numberOfControlPointsToOptimize() + numberOfControlPointLocationsToOptimize().
		int numberOfParameters() const;

		/// Takes 6 numbers for every control point to optimise (in control-point order), then one location
		/// for every inner control point to optimise, and recomputes the per-frame matrices. Pose numbers
		/// not in the pose selection stay 0; locations are kept in order and within [0, 1]. With fewer than
		/// numberOfParameters() values nothing changes and false is returned (an error is logged).
		bool applyParameters(int n, const double* values);
		/// The current numbers in the layout of applyParameters.
		std::vector<double> parameters() const;

		/// One transformation per frame, indexed by the persistent frame index.
		const std::vector<Eigen::Matrix4d>& matrices() const { return m_matrices; }
		const std::vector<ControlPoint>& points() const { return m_points; }

		/// Which of the 6 pose numbers may differ from 0 (6 flags; any other length selects all).
		void setPoseParameterSelection(const std::vector<bool>& selection);
		std::vector<bool> poseParameterSelection() const { return p_poseParameterSelection; }

		/// Least-squares fit of the control-point poses to one matrix per frame (the model takes the
		/// number of frames from the list). With keepLocations the control points stay where they are;
		/// otherwise they are put back on the even spacing first.
		void fit(const std::vector<Eigen::Matrix4d>& frameMatrices, bool keepLocations);

		/// Runs the optimiser (which evaluates its own cost function) from the current parameters and
		/// applies the best ones. The optimiser's dimension is set to numberOfParameters(). Returns the
		/// best cost.
		double optimize(Optimizer& optimizer);

		Parameter<int> p_numControlPoints{"numControlPoints", 2, this};
		Parameter<bool> p_fixFirstControlPoint{"fixFirstControlPoint", false, this};
		Parameter<bool> p_useLastControlPoint{"useLastControlPoint", true, this};
		Parameter<bool> p_optimizeLastControlPoint{"optimizeLastControlPoint", true, this};
		Parameter<bool> p_blockMode{"blockMode", false, this};
		Parameter<bool> p_optimizeControlPointPosition{"optimizeControlPointPosition", false, this};
		Parameter<std::vector<bool>> p_poseParameterSelection{"poseParameterSelection", std::vector<bool>(6, true), this};

	private:
		int controlPointCount() const;
		void ensureControlPoints();
		void resizeControlPoints();
		void updateMatrices();
		bool isPoseOptimized(int k) const;
		Eigen::Matrix<double, 6, 1> masked(const Eigen::Matrix<double, 6, 1>& pose) const;

		int m_frames = 1;
		std::vector<ControlPoint> m_points;
		std::vector<Eigen::Matrix4d> m_matrices;
		std::shared_ptr<SignalConnection> m_countConnection;
	};
}
