/*
 * Turns a few control-point poses into one rigid matrix per frame, or fits the poses to given
 * matrices. The matrices are derived from the points, so resizing, applyParameters and fit each
 * end in updateMatrices. For a search, parameters flattens the free numbers into a vector and
 * applyParameters reads the same layout back, both using isPoseOptimized to pick the poses. A
 * handler on p_numControlPoints rebuilds the points when the count changes.
 */
#include "host/lib/MotionModel.h"

#include "host/core/Log.h"
#include "host/lib/Optimizer.h"
#include "host/lib/Pose.h"

#include <Eigen/Dense>

#include <algorithm>

namespace Ostrelan
{
	MotionModel::MotionModel(int frames)
		: m_frames(std::max(frames, 1))
	{
		// The handler connected below runs only on later changes, so the first points are built
		// here.
		resizeControlPoints();
		m_countConnection = p_numControlPoints.signalValueChanged.connect(nullptr, [this]() { resizeControlPoints(); });
	}

	MotionModel::MotionModel(const MotionModel& other)
		: Configurable(other)
		, p_numControlPoints(other.p_numControlPoints)
		, p_fixFirstControlPoint(other.p_fixFirstControlPoint)
		, p_useLastControlPoint(other.p_useLastControlPoint)
		, p_optimizeLastControlPoint(other.p_optimizeLastControlPoint)
		, p_blockMode(other.p_blockMode)
		, p_optimizeControlPointPosition(other.p_optimizeControlPointPosition)
		, p_poseParameterSelection(other.p_poseParameterSelection)
		, m_frames(other.m_frames)
		, m_points(other.m_points)
		, m_matrices(other.m_matrices)
	{
		// The handler captures this, so a copy needs a connection of its own; it is made after the
		// points are copied, which keeps them from being reset.
		m_countConnection = p_numControlPoints.signalValueChanged.connect(nullptr, [this]() { resizeControlPoints(); });
	}

	MotionModel& MotionModel::operator=(const MotionModel& other)
	{
		if (this == &other)
			return *this;
		// Frames and control points first, so that the announcements of the settings below meet a
		// consistent model.
		m_frames = other.m_frames;
		m_points = other.m_points;
		m_matrices = other.m_matrices;
		{
			// The count is assigned with the points already in place: no resize in between.
			m_countConnection->disconnect();
			p_numControlPoints = other.p_numControlPoints;
			m_countConnection =
				p_numControlPoints.signalValueChanged.connect(nullptr, [this]() { resizeControlPoints(); });
		}
		p_fixFirstControlPoint = other.p_fixFirstControlPoint;
		p_useLastControlPoint = other.p_useLastControlPoint;
		p_optimizeLastControlPoint = other.p_optimizeLastControlPoint;
		p_blockMode = other.p_blockMode;
		p_optimizeControlPointPosition = other.p_optimizeControlPointPosition;
		p_poseParameterSelection = other.p_poseParameterSelection;
		return *this;
	}

	MotionModel::~MotionModel()
	{
		// The handler captures this and must not run on a model being destroyed.
		if (m_countConnection)
			m_countConnection->disconnect();
	}

	void MotionModel::resizeControlPoints()
	{
		// A new count puts every control point back on the even spacing, with the identity pose.
		const int n = controlPointCount();
		m_points.assign(size_t(n), ControlPoint());
		// With 5 points the locations are 0, 0.25, 0.5, 0.75 and 1; a single point sits at 0,
		// which avoids dividing by zero.
		for (int k = 0; k < n; ++k)
			m_points[size_t(k)].location = n > 1 ? double(k) / double(n - 1) : 0.0;
		updateMatrices();
	}

	int MotionModel::controlPointCount() const
	{
		// At least one point, whatever the setting holds, so m_points.front() and the segment
		// searches have an element to read.
		return std::max(p_numControlPoints.value(), 1);
	}

	void MotionModel::ensureControlPoints()
	{
		// The owner may hear of a new count before this model's own handler has resized the points.
		if (int(m_points.size()) != controlPointCount())
			resizeControlPoints();
	}

	bool MotionModel::isPoseOptimized(int k) const
	{
		const int n = controlPointCount();
		if (k == 0 && p_fixFirstControlPoint)
			return false;
		// With a single point the first is also the last; n > 1 leaves it to the rule for the
		// first alone.
		if (n > 1 && k == n - 1 && !(p_useLastControlPoint && p_optimizeLastControlPoint))
			return false;
		return true;
	}

	int MotionModel::numberOfControlPointsToOptimize() const
	{
		int count = 0;
		for (int k = 0; k < controlPointCount(); ++k)
			count += isPoseOptimized(k);
		return count;
	}

	int MotionModel::numberOfControlPointLocationsToOptimize() const
	{
		// The two ends keep their locations, so 4 points give 2 free locations and 1 or 2 points
		// give none.
		return p_optimizeControlPointPosition ? std::max(controlPointCount() - 2, 0) : 0;
	}

	int MotionModel::numberOfParameters() const
	{
		// Six per free pose even when the selection masks some of them: 4 points with only the
		// first pose fixed and free locations give 6 · 3 + 2 = 20.
		return 6 * numberOfControlPointsToOptimize() + numberOfControlPointLocationsToOptimize();
	}

	Eigen::Matrix<double, 6, 1> MotionModel::masked(const Eigen::Matrix<double, 6, 1>& pose) const
	{
		const std::vector<bool>& selection = p_poseParameterSelection.value();
		if (selection.size() != 6)
			return pose;
		Eigen::Matrix<double, 6, 1> result = pose;
		for (int i = 0; i < 6; ++i)
			if (!selection[size_t(i)])
				result(i) = 0.0;
		return result;
	}

	void MotionModel::setPoseParameterSelection(const std::vector<bool>& selection)
	{
		p_poseParameterSelection = selection;
	}

	bool MotionModel::applyParameters(int n, const double* values)
	{
		const int expected = numberOfParameters();
		if (n < expected || (expected > 0 && !values))
		{
			LOG_ERROR("MotionModel", "Expected " << expected << " motion parameters, got " << n << ".");
			return false;
		}
		ensureControlPoints();
		const int count = int(m_points.size());
		int i = 0;
		for (int k = 0; k < count; ++k)
		{
			if (!isPoseOptimized(k))
				continue;
			m_points[size_t(k)].pose = masked(Eigen::Map<const Eigen::Matrix<double, 6, 1>>(values + i));
			i += 6;
		}
		// The loop skipped this point, which may still hold a pose from before it was fixed.
		if (p_fixFirstControlPoint)
			m_points.front().pose.setZero();
		for (int k = 1; k + 1 < count && numberOfControlPointLocationsToOptimize() > 0; ++k)
		{
			// Locations stay ordered: each lies between its neighbours.
			const double lower = m_points[size_t(k) - 1].location;
			// i runs on from the pose block. The left neighbour is already updated, so inputs 0.7
			// and 0.4 for two inner points become 0.7 and 0.7.
			m_points[size_t(k)].location = std::clamp(values[i++], lower, 1.0);
		}
		updateMatrices();
		return true;
	}

	// optimize feeds this vector back through applyParameters, so the order here must match its
	// reading order.
	std::vector<double> MotionModel::parameters() const
	{
		std::vector<double> values;
		values.reserve(size_t(numberOfParameters()));
		const int count = controlPointCount();
		// Points not resized yet to a new count read as they will be: identity poses, even spacing.
		const bool current = int(m_points.size()) == count;
		for (int k = 0; k < count; ++k)
			if (isPoseOptimized(k))
				for (int j = 0; j < 6; ++j)
					values.push_back(current ? m_points[size_t(k)].pose(j) : 0.0);
		if (numberOfControlPointLocationsToOptimize() > 0)
			for (int k = 1; k + 1 < count; ++k)
				values.push_back(current ? m_points[size_t(k)].location : double(k) / double(count - 1));
		return values;
	}

	void MotionModel::updateMatrices()
	{
		const int count = int(m_points.size());
		// Without its own pose, the last control point holds the pose of the one before it.
		auto poseOf = [&](int k) {
			if (k == count - 1 && count > 1 && !p_useLastControlPoint)
				return m_points[size_t(k) - 1].pose;
			return m_points[size_t(k)].pose;
		};
		m_matrices.resize(size_t(m_frames));
		for (int f = 0; f < m_frames; ++f)
		{
			const double u = m_frames > 1 ? double(f) / double(m_frames - 1) : 0.0;
			int k = 0;
			// Finds the last point at or before u; where several points coincide, the last of them
			// counts.
			while (k + 1 < count && m_points[size_t(k) + 1].location <= u)
				++k;
			Eigen::Matrix<double, 6, 1> pose = poseOf(k);
			if (!p_blockMode && k + 1 < count)
			{
				const double a = m_points[size_t(k)].location, b = m_points[size_t(k) + 1].location;
				// With 3 evenly spaced points and 5 frames, frame 1 has u = 0.25 between 0 and
				// 0.5, so t = 0.5 and the two poses count equally.
				const double t = b > a ? (u - a) / (b - a) : 0.0;
				pose = (1.0 - t) * pose + t * poseOf(k + 1);
			}
			m_matrices[size_t(f)] = Pose::eulerToMat(pose);
		}
	}

	void MotionModel::fit(const std::vector<Eigen::Matrix4d>& frameMatrices, bool keepLocations)
	{
		if (frameMatrices.empty())
			return;
		m_frames = int(frameMatrices.size());
		// Runs after m_frames is set, because a resize here rebuilds the matrices for that number
		// of frames.
		ensureControlPoints();
		const int count = int(m_points.size());
		if (!keepLocations)
			for (int k = 0; k < count; ++k)
				m_points[size_t(k)].location = count > 1 ? double(k) / double(count - 1) : 0.0;

		// Linear least squares: each frame's pose is a weighted sum of the control-point poses (hat
		// functions of linear interpolation, or the indicator of block mode).
		Eigen::MatrixXd A = Eigen::MatrixXd::Zero(m_frames, count);
		Eigen::MatrixXd B(m_frames, 6);
		for (int f = 0; f < m_frames; ++f)
		{
			B.row(f) = Pose::matToEuler(frameMatrices[size_t(f)]).transpose();
			const double u = m_frames > 1 ? double(f) / double(m_frames - 1) : 0.0;
			int k = 0;
			while (k + 1 < count && m_points[size_t(k) + 1].location <= u)
				++k;
			if (p_blockMode || k + 1 >= count)
				A(f, k) = 1.0;
			else
			{
				const double a = m_points[size_t(k)].location, b = m_points[size_t(k) + 1].location;
				const double t = b > a ? (u - a) / (b - a) : 0.0;
				A(f, k) = 1.0 - t;
				A(f, k + 1) = t;
			}
		}
		// A small ridge term keeps control points without frames near them at the identity.
		Eigen::MatrixXd normal = A.transpose() * A + 1e-9 * Eigen::MatrixXd::Identity(count, count);
		// One factorisation serves all six pose numbers, one column of B each. A point that no
		// frame touches has only the ridge on its diagonal and a zero right side, which solves to
		// 0.
		Eigen::MatrixXd poses = normal.ldlt().solve(A.transpose() * B);
		for (int k = 0; k < count; ++k)
			m_points[size_t(k)].pose = masked(poses.row(k).transpose());
		if (p_fixFirstControlPoint)
			m_points.front().pose.setZero();
		updateMatrices();
	}

	double MotionModel::optimize(Optimizer& optimizer)
	{
		std::vector<double> x = parameters();
		optimizer.setDimension(int(x.size()));
		const double best = optimizer.execute(x.data());
		// x now holds the best parameters, which need not be the last ones evaluated, so they are
		// applied here.
		applyParameters(int(x.size()), x.data());
		return best;
	}
}
