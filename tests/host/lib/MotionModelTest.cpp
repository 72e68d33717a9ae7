/*
 * Checks how MotionModel turns a flat parameter vector into one pose matrix per frame, how its
 * settings change the number of parameters, and how fit() goes the other way from given matrices.
 * The last test closes the loop with an optimizer: the search proposes parameters, the cost
 * applies them to the model and measures its last frame, and optimize() has to leave the model at
 * the best point.
 */
#include "host/lib/MotionModel.h"

#include "host/core/Log.h"
#include "host/lib/CostFunction.h"
#include "host/lib/Optimizer.h"
#include "host/lib/Pose.h"

#include <gtest/gtest.h>

using namespace Ostrelan;

namespace
{
	Eigen::Matrix4d poseMatrix(double tx, double angleZ)
	{
		return Pose::eulerToMat(Eigen::Vector3d(tx, 0, 0), Eigen::Vector3d(0, 0, angleZ));
	}
}

TEST(MotionModel, CountsAndPiecewiseLinearPoses)
{
	MotionModel model(5);
	model.p_numControlPoints = 3;
	EXPECT_EQ(model.numberOfControlPointsToOptimize(), 3);
	EXPECT_EQ(model.numberOfControlPointLocationsToOptimize(), 0);
	EXPECT_EQ(model.numberOfParameters(), 18);
	model.p_optimizeControlPointPosition = true;
	// The first and last control points stay at 0 and 1, so only the middle one has a location to
	// search: 3 × 6 + 1 = 19 parameters.
	EXPECT_EQ(model.numberOfControlPointLocationsToOptimize(), 1);
	EXPECT_EQ(model.numberOfParameters(), 19);

	// Changes of the settings are announced; applying parameters is not.
	int changes = 0;
	model.signalParametersChanged.connect(nullptr, [&]() { ++changes; });
	// Six pose numbers per control point come first, translation at offset 0 and the turn about z
	// at offset 5, then the free locations: x[11] is point 1's turn and x[18] its location.
	std::vector<double> x(19, 0.0);
	x[0] = 0;   // control point 0 at 0: tx 0
	x[6] = 10;  // control point 1: tx 10, turned 20 degrees about z
	x[11] = 20;
	x[12] = 40; // control point 2 at 1: tx 40
	x[18] = 0.25; // the middle control point moves to 0.25
	ASSERT_TRUE(model.applyParameters(19, x.data()));
	EXPECT_EQ(changes, 0);

	// Frames at 0, 0.25, 0.5, 0.75, 1: poses interpolated between the control points.
	const auto& m = model.matrices();
	ASSERT_EQ(m.size(), 5u);
	EXPECT_TRUE(m[0].isIdentity(1e-12));
	EXPECT_TRUE(m[1].isApprox(poseMatrix(10, 20), 1e-12));
	// Frame 2 at 0.5 is a third of the way from 0.25 to 1: tx is 10 + 30 / 3 = 20 and the angle 20
	// · 2 / 3.
	EXPECT_TRUE(m[2].isApprox(poseMatrix(20, 20 * 2.0 / 3.0), 1e-12));
	EXPECT_TRUE(m[4].isApprox(poseMatrix(40, 0), 1e-12));
	EXPECT_EQ(model.parameters(), x);

	// Too few values change nothing.
	LogRecorder rec(0);
	EXPECT_FALSE(model.applyParameters(3, x.data()));
	EXPECT_TRUE(rec.contains(4, "MotionModel", "Expected 19 motion parameters, got 3."));
	EXPECT_TRUE(model.matrices()[1].isApprox(poseMatrix(10, 20), 1e-12));
}

TEST(MotionModel, SwitchesSelectionAndCopies)
{
	MotionModel model(3);
	model.p_numControlPoints = 2;
	model.p_fixFirstControlPoint = true;
	EXPECT_EQ(model.numberOfControlPointsToOptimize(), 1);
	model.p_useLastControlPoint = false;
	EXPECT_EQ(model.numberOfControlPointsToOptimize(), 0);
	model.p_useLastControlPoint = true;

	// Only the selected pose numbers move.
	model.setPoseParameterSelection({true, false, false, false, false, true});
	// The one free control point still takes six values; 4 to 7 belong to unselected numbers and
	// are ignored, leaving tx 3 and a turn of 8.
	const double x[6] = {3, 4, 5, 6, 7, 8};
	ASSERT_TRUE(model.applyParameters(6, x));
	EXPECT_TRUE(model.matrices()[2].isApprox(Pose::eulerToMat(Eigen::Vector3d(3, 0, 0), Eigen::Vector3d(0, 0, 8)), 1e-12));
	// Block mode holds the pose of the control point at or before the frame.
	model.p_blockMode = true;
	// Applied again so that the matrices are worked out in block mode. Frame 1 at 0.5 then takes
	// the pose of the fixed first point.
	model.applyParameters(6, x);
	EXPECT_TRUE(model.matrices()[1].isIdentity());

	MotionModel copy(model);
	EXPECT_EQ(copy.numberOfFrames(), 3);
	EXPECT_EQ(copy.matrices().size(), 3u);
	EXPECT_TRUE(copy.p_blockMode.value());
	// Starts with a different number of frames, so the assignment has to replace it.
	MotionModel assigned(10);
	assigned = model;
	EXPECT_EQ(assigned.numberOfFrames(), 3);
	EXPECT_TRUE(assigned.matrices()[2].isApprox(model.matrices()[2]));
	// The copy's settings are its own.
	copy.p_numControlPoints = 4;
	EXPECT_EQ(model.p_numControlPoints.value(), 2);
	EXPECT_EQ(copy.points().size(), 4u);
}

TEST(MotionModel, FitRecoversLinearMotion)
{
	std::vector<Eigen::Matrix4d> frames;
	for (int f = 0; f < 9; ++f)
		frames.push_back(poseMatrix(f * 0.5, f * 1.0));
	MotionModel model;
	model.p_numControlPoints = 3;
	model.fit(frames, false);
	ASSERT_EQ(model.numberOfFrames(), 9);
	for (int f = 0; f < 9; ++f)
		EXPECT_TRUE(model.matrices()[size_t(f)].isApprox(frames[size_t(f)], 1e-6)) << f;
	// Nine frames put the middle control point on frame 4, where tx is 4 · 0.5 = 2; the last one
	// is on frame 8, turned by 8. Linear motion fits the model exactly.
	EXPECT_NEAR(model.points()[1].pose(0), 2.0, 1e-6);
	EXPECT_NEAR(model.points()[2].pose(5), 8.0, 1e-6);
}

namespace
{
	// Cost: distance of the model's last frame from a target translation.
	class TargetCost : public CostFunction
	{
	public:
		explicit TargetCost(MotionModel& model)
			: m_model(model)
		{
		}
		// Each evaluation moves the model itself, so after a search it shows the last trial, not
		// necessarily the best. From the identity pose the cost is 9 + 4 + 1 = 14.
		double evaluate(int n, const double* x, double*) override
		{
			m_model.applyParameters(n, x);
			return (m_model.matrices().back().topRightCorner<3, 1>() - Eigen::Vector3d(3, -2, 1)).squaredNorm();
		}

	private:
		MotionModel& m_model;
	};

	// Coordinate descent with shrinking steps, enough to drive a smooth cost.
	class CoordinateSearch : public Optimizer
	{
	public:
		// Tries each entry up and down, keeps a move only if it gains, and repeats at one step
		// size until a whole sweep gains nothing. The step is halved from 1 down to 2⁻¹⁹. On
		// return x holds the point of the returned value.
		double execute(double* x) override
		{
			double best = evaluateCost(x);
			for (double step = 1.0; step > 1e-6; step *= 0.5)
				for (bool improved = true; improved;)
				{
					improved = false;
					for (int i = 0; i < dimension(); ++i)
						for (double sign : {1.0, -1.0})
						{
							x[i] += sign * step;
							const double value = evaluateCost(x);
							// The strict comparison undoes moves that leave the cost equal, as
							// those of the first control point do; accepting them would keep the
							// sweeps going for ever.
							if (value < best)
							{
								best = value;
								improved = true;
							}
							else
								x[i] -= sign * step;
						}
				}
			return best;
		}
	};
}

TEST(MotionModel, OptimizeDrivesTheOptimizerAndAppliesTheResult)
{
	MotionModel model(4);
	model.p_numControlPoints = 2;
	TargetCost cost(model);
	CoordinateSearch optimizer;
	optimizer.setCostFunction(&cost);
	const double best = model.optimize(optimizer);
	EXPECT_EQ(optimizer.dimension(), 12);
	EXPECT_LT(best, 1e-8);
	// Holds only if the best parameters are applied after the search, since the last trial may
	// have been a rejected one.
	EXPECT_TRUE(model.matrices().back().topRightCorner(3, 1).isApprox(Eigen::Vector3d(3, -2, 1), 1e-4));
	EXPECT_GT(optimizer.numEvaluations(), 10);
}
