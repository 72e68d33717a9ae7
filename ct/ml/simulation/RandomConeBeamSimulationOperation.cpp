/*
 * Wraps a cone-beam simulation and rewrites six of its settings from one random generator, so the
 * constructor's list of drawn settings and the draws in randomizeOperation have to name the same
 * six.
 */
#include "ct/ml/simulation/RandomConeBeamSimulationOperation.h"

#include <memory>

namespace Ostrelan::CT
{
	RandomConeBeamSimulationOperation::RandomConeBeamSimulationOperation()
		: ML::RandomOperation<ConeBeamSimulationOperation>("RandomConeBeamSimulationOperation",
														   std::make_unique<ConeBeamSimulationOperation>(), 1.0)
	{
		ConeBeamSimulationOperation& op = *m_operation;
		setRandomizedParameters({&op.p_detSizeX, &op.p_detSizeY, &op.p_offsetTrans, &op.p_offsetRot, &op.p_detRotation,
								 &op.p_logConvertedProjections});
	}

	RandomConeBeamSimulationOperation::~RandomConeBeamSimulationOperation() = default;

	void RandomConeBeamSimulationOperation::randomizeOperation(const ML::DataItem& item)
	{
		(void)item;
		ConeBeamSimulationOperation& op = *m_operation;
		Random::Generator& random = randomGenerator();
		// Used as −r … r, so a negative range would hand the generator reversed bounds; with the
		// default 0 both bounds are 0.
		const double r = p_detRotationAbsRange.value();
		op.p_detRotation = random.getUniformReal<double>(-r, r);
		const Eigen::Vector2d x = p_detSizeXRange.value();
		op.p_detSizeX = random.getUniformReal<double>(x[0], x[1]);
		const Eigen::Vector2d y = p_detSizeYRange.value();
		op.p_detSizeY = random.getUniformReal<double>(y[0], y[1]);
		const double u = random.getUniformReal<double>(0.0, 1.0);
		// With a probability of 0.3 a draw of 0.3 or less keeps log conversion; 1 accepts every
		// draw, since u does not exceed 1.
		op.p_logConvertedProjections = u <= p_logConversionProbability.value();
		Eigen::Vector3d t;
		const Eigen::Vector3d tr = p_offsetTransRange.value();
		for (int k = 0; k < 3; ++k)
			t[k] = random.getUniformReal<double>(-tr[k], tr[k]);
		op.p_offsetTrans = t;
		Eigen::Vector3d a;
		const Eigen::Vector3d ar = p_offsetRotRange.value();
		for (int k = 0; k < 3; ++k)
			a[k] = random.getUniformReal<double>(-ar[k], ar[k]);
		op.p_offsetRot = a;
	}
}
