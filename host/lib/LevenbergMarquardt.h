#pragma once

#include "host/lib/Progress.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <cmath>

namespace Ostrelan
{
	/// Dense Levenberg–Marquardt least squares for small problems (a handful of parameters, any number
	/// of residuals) with an analytic or numerical Jacobian supplied by the caller.
	///
	/// The object owns the work storage of one problem size, set up by init: the residual vector, the
	/// Jacobian, the normal matrix, the gradient, the step, the trial point and the factorisation of the
	/// damped normal matrix. optimize runs the standard loop over them; callers that need a loop of their
	/// own shape (different functor signatures, extra bookkeeping) use the same buffers through the
	/// accessors, so one object serves either way.
	///
	/// The loop minimises ‖r(x)‖ by solving (JᵀJ + λ·I)·δ = Jᵀr with a pivoting LDLᵀ factorisation and
	/// trying x − δ. λ is added to the diagonal (not multiplied into it); an accepted step (smaller
	/// residual norm) divides λ by 10 and asks for a new Jacobian at the new point, a rejected one
	/// multiplies λ by 10 and reuses the Jacobian and gradient of the last accepted point.
	class LevenbergMarquardt
	{
	public:
		/// Outcomes of optimize.
		enum Result
		{
			NotInitialized = -1, ///< init was not called, or the loop ended for no other reason (a NaN norm)
			SmallImprovement = 0, ///< the last accepted step improved the norm by no more than minImprovement
			SmallError = 1,       ///< the residual norm is at most maxError
			MaxIterations = 2,    ///< maxIterations iterations were done
			Canceled = 3          ///< the progress task was cancelled
		};

		LevenbergMarquardt() = default;

		/// Sizes the work storage for numParameters unknowns and numResiduals residuals and marks the
		/// optimiser initialised. Negative counts are refused (false, not initialised).
		bool init(int numParameters, int numResiduals);
		bool isInitialized() const { return m_initialized; }
		int numParameters() const { return m_numParameters; }
		int numResiduals() const { return m_numResiduals; }

		/// Minimises ‖residual(x)‖ from the start x. Both functions are called as f(x, data, output): the
		/// residual function fills an Eigen::VectorXd of numResiduals entries, the Jacobian function an
		/// Eigen::MatrixXd of numResiduals × numParameters (∂r/∂x). The loop runs while fewer than
		/// maxIterations iterations were done, the last accepted improvement exceeds minImprovement and
		/// the norm exceeds maxError; x always holds the last accepted point. progress (may be null)
		/// gets a task "Optimizing (LM)" of maxIterations steps and is polled for cancel before every
		/// iteration. lambda is the initial damping. Returns a Result value.
		template <typename T, typename ResidualFunction, typename JacobianFunction>
		int optimize(Eigen::VectorXd& x, const T& data, ResidualFunction residual, JacobianFunction jacobian,
					 int maxIterations, double minImprovement, double maxError, Progress* progress, double lambda);

		/// The work storage; valid (sized) after init. After optimize, residuals() holds the residuals of
		/// the last evaluated point (the trial point when the last step was rejected).
		Eigen::VectorXd& residuals() { return m_residuals; }
		Eigen::MatrixXd& jacobian() { return m_jacobian; }
		Eigen::MatrixXd& normalMatrix() { return m_normalMatrix; }
		Eigen::VectorXd& gradient() { return m_gradient; }
		Eigen::VectorXd& step() { return m_step; }
		Eigen::VectorXd& trial() { return m_trial; }
		Eigen::LDLT<Eigen::MatrixXd>& factorization() { return m_factorization; }
		/// The damping at the end of the last optimize call (after its last update).
		double lambda() const { return m_lambda; }
		/// Iterations done by the last optimize call.
		int iterations() const { return m_iterations; }

	private:
		bool m_initialized = false;
		int m_numParameters = 0;
		int m_numResiduals = 0;
		Eigen::VectorXd m_residuals;
		Eigen::MatrixXd m_jacobian;
		Eigen::MatrixXd m_normalMatrix;
		Eigen::VectorXd m_gradient;
		Eigen::VectorXd m_step;
		Eigen::VectorXd m_trial;
		Eigen::LDLT<Eigen::MatrixXd> m_factorization;
		double m_lambda = 0.0;
		int m_iterations = 0;
	};

	template <typename T, typename ResidualFunction, typename JacobianFunction>
	int LevenbergMarquardt::optimize(Eigen::VectorXd& x, const T& data, ResidualFunction residual,
									 JacobianFunction jacobian, int maxIterations, double minImprovement,
									 double maxError, Progress* progress, double lambda)
	{
		Progress::Task task(progress, maxIterations, "Optimizing (LM)");
		m_lambda = lambda;
		m_iterations = 0;
		if (!m_initialized)
			return NotInitialized;

		residual(x, data, m_residuals);
		double error = m_residuals.size() > 0 ? m_residuals.norm() : 0.0;
		double improvement = minImprovement + 1.0;
		bool recompute = true;
		int it = 0;
		while (it < maxIterations && improvement > minImprovement && error > maxError)
		{
			if (task.wasCanceled())
				return Canceled;
			task.setCurrentStep(it);
			if (recompute)
			{
				jacobian(x, data, m_jacobian);
				m_gradient.noalias() = m_jacobian.transpose() * m_residuals;
			}
			m_normalMatrix.noalias() = m_jacobian.transpose() * m_jacobian;
			m_normalMatrix.diagonal().array() += m_lambda;
			m_factorization.compute(m_normalMatrix);
			m_step = m_factorization.solve(m_gradient);
			m_trial = x - m_step;
			residual(m_trial, data, m_residuals);
			const double trialError = m_residuals.size() > 0 ? m_residuals.norm() : 0.0;
			if (trialError < error)
			{
				x = m_trial;
				improvement = error - trialError;
				error = trialError;
				recompute = true;
				m_lambda *= 0.1;
			}
			else
			{
				// Keep the Jacobian and gradient of the accepted point. The residual buffer now holds the
				// trial's residuals, but the gradient was formed from the accepted ones already.
				recompute = false;
				m_lambda *= 10.0;
			}
			++it;
			m_iterations = it;
		}
		if (improvement <= minImprovement)
			return SmallImprovement;
		if (error <= maxError)
			return SmallError;
		if (it >= maxIterations)
			return MaxIterations;
		return NotInitialized;
	}
}
