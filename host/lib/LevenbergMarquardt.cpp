/*
 * Sizes the work buffers that optimize and the accessors share, so init must succeed before
 * optimize will run its loop.
 */
#include "host/lib/LevenbergMarquardt.h"

namespace Ostrelan
{
	bool LevenbergMarquardt::init(int numParameters, int numResiduals)
	{
		if (numParameters < 0 || numResiduals < 0)
		{
			// A refused call leaves the old buffers and counts in place, but optimize then returns
			// NotInitialized.
			m_initialized = false;
			return false;
		}
		m_numParameters = numParameters;
		m_numResiduals = numResiduals;
		m_residuals = Eigen::VectorXd::Zero(numResiduals);
		m_jacobian = Eigen::MatrixXd::Zero(numResiduals, numParameters);
		m_normalMatrix = Eigen::MatrixXd::Zero(numParameters, numParameters);
		m_gradient = Eigen::VectorXd::Zero(numParameters);
		m_step = Eigen::VectorXd::Zero(numParameters);
		m_trial = Eigen::VectorXd::Zero(numParameters);
		m_initialized = true;
		return true;
	}
}
