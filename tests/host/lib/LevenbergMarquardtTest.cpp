#include "host/lib/LevenbergMarquardt.h"

#include "host/lib/Progress.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <limits>

using namespace Ostrelan;

namespace
{
	// Rosenbrock's function as two residuals: r = (10 (x1 − x0²), 1 − x0); minimum 0 at (1, 1).
	struct Rosenbrock
	{
		int residualCalls = 0;
		int jacobianCalls = 0;
	};

	void rosenbrockResidual(const Eigen::VectorXd& x, Rosenbrock* const& counter, Eigen::VectorXd& r)
	{
		++counter->residualCalls;
		r.resize(2);
		r << 10.0 * (x(1) - x(0) * x(0)), 1.0 - x(0);
	}

	void rosenbrockJacobian(const Eigen::VectorXd& x, Rosenbrock* const& counter, Eigen::MatrixXd& J)
	{
		++counter->jacobianCalls;
		J.resize(2, 2);
		J << -20.0 * x(0), 10.0, -1.0, 0.0;
	}

	Eigen::VectorXd start()
	{
		return Eigen::Vector2d(-1.2, 1.0);
	}
}

TEST(LevenbergMarquardt, RosenbrockReachesTheMinimum)
{
	LevenbergMarquardt lm;
	ASSERT_TRUE(lm.init(2, 2));
	Rosenbrock counter;
	Rosenbrock* data = &counter;
	Eigen::VectorXd x = start();
	const int result = lm.optimize(x, data, rosenbrockResidual, rosenbrockJacobian, 200, 1e-15, 1e-15, nullptr, 0.01);
	EXPECT_TRUE(result == 0 || result == 1) << result;
	EXPECT_NEAR(x(0), 1.0, 1e-6);
	EXPECT_NEAR(x(1), 1.0, 1e-6);
	// One residual call per iteration plus the start; one Jacobian per accepted point.
	EXPECT_EQ(counter.residualCalls, lm.iterations() + 1);
	EXPECT_LE(counter.jacobianCalls, lm.iterations());
}

TEST(LevenbergMarquardt, ResultCodesForLimitsAndRefusals)
{
	Rosenbrock counter;
	Rosenbrock* data = &counter;

	// One iteration is not enough: the iteration limit ends the loop.
	LevenbergMarquardt lm;
	ASSERT_TRUE(lm.init(2, 2));
	Eigen::VectorXd x = start();
	EXPECT_EQ(lm.optimize(x, data, rosenbrockResidual, rosenbrockJacobian, 1, 1e-15, 1e-15, nullptr, 0.01), 2);
	EXPECT_EQ(lm.iterations(), 1);

	// Not initialised: nothing is evaluated and x stays.
	LevenbergMarquardt fresh;
	counter = {};
	x = start();
	EXPECT_EQ(fresh.optimize(x, data, rosenbrockResidual, rosenbrockJacobian, 10, 1e-6, 1e-6, nullptr, 0.01), -1);
	EXPECT_EQ(x, start());
	EXPECT_EQ(counter.residualCalls, 0);
	LevenbergMarquardt refused;
	EXPECT_FALSE(refused.init(-1, 2));
	EXPECT_FALSE(refused.isInitialized());

	// A residual norm that is not a number: no iteration, −1, x unchanged.
	LevenbergMarquardt nanLm;
	ASSERT_TRUE(nanLm.init(2, 2));
	x = start();
	auto nanResidual = [](const Eigen::VectorXd&, Rosenbrock* const&, Eigen::VectorXd& r) {
		r = Eigen::Vector2d(std::numeric_limits<double>::quiet_NaN(), 1.0);
	};
	EXPECT_EQ(nanLm.optimize(x, data, nanResidual, rosenbrockJacobian, 10, 1e-6, 1e-6, nullptr, 0.01), -1);
	EXPECT_EQ(x, start());

	// A cancelled progress stops before the first iteration.
	Progress progress;
	progress.cancel();
	x = start();
	EXPECT_EQ(lm.optimize(x, data, rosenbrockResidual, rosenbrockJacobian, 10, 1e-6, 1e-6, &progress, 0.01), 3);
	EXPECT_EQ(x, start());

	// A start at the minimum: the norm is already at most maxError.
	x = Eigen::Vector2d(1.0, 1.0);
	EXPECT_EQ(lm.optimize(x, data, rosenbrockResidual, rosenbrockJacobian, 10, 1e-6, 1e-6, nullptr, 0.01), 1);
	EXPECT_EQ(lm.iterations(), 0);
}

TEST(LevenbergMarquardt, RejectedStepRaisesDampingAndReusesTheJacobian)
{
	// A linear problem r = A·x − b whose first trial point is reported with a huge residual, so that the
	// first step is rejected.
	Eigen::Matrix<double, 3, 2> A;
	A << 2.0, 1.0, 0.5, 3.0, 1.0, -1.0;
	const Eigen::Vector3d b(1.0, 2.0, 0.5);
	int residualCalls = 0;
	int jacobianCalls = 0;
	auto residual = [&](const Eigen::VectorXd& x, const int&, Eigen::VectorXd& r) {
		++residualCalls;
		r = A * x - b;
		if (residualCalls == 2)
			r *= 1e6;
	};
	auto jacobian = [&](const Eigen::VectorXd&, const int&, Eigen::MatrixXd& J) {
		++jacobianCalls;
		J = A;
	};
	const Eigen::VectorXd x0 = Eigen::Vector2d(0.3, -0.2);
	const double lambda = 0.5;

	LevenbergMarquardt lm;
	ASSERT_TRUE(lm.init(2, 3));
	Eigen::VectorXd x = x0;
	EXPECT_EQ(lm.optimize(x, 0, residual, jacobian, 1, 1e-12, 1e-12, nullptr, lambda), 2);
	EXPECT_EQ(x, x0);
	EXPECT_DOUBLE_EQ(lm.lambda(), 10.0 * lambda);
	EXPECT_EQ(jacobianCalls, 1);

	// Two iterations: the second one solves with the Jacobian and gradient of the start and ten times
	// the damping, and is accepted (its λ is divided by ten again).
	residualCalls = jacobianCalls = 0;
	x = x0;
	EXPECT_EQ(lm.optimize(x, 0, residual, jacobian, 2, 1e-12, 1e-12, nullptr, lambda), 2);
	EXPECT_EQ(jacobianCalls, 1);
	EXPECT_EQ(residualCalls, 3);
	EXPECT_DOUBLE_EQ(lm.lambda(), lambda);
	const Eigen::Matrix2d damped = A.transpose() * A + 10.0 * lambda * Eigen::Matrix2d::Identity();
	const Eigen::Vector2d expected = x0 - damped.inverse() * (A.transpose() * (A * x0 - b));
	EXPECT_NEAR((x - expected).norm(), 0.0, 1e-14);
	// The work storage is reachable and sized.
	EXPECT_EQ(lm.jacobian().rows(), 3);
	EXPECT_EQ(lm.normalMatrix().rows(), 2);
	EXPECT_EQ(lm.trial().size(), 2);
}
