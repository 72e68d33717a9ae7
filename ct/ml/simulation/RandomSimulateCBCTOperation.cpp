/*
 * Redraws seven settings of a wrapped CBCT simulation; the constructor lists the same seven, and
 * the order of the draws decides which random number reaches which setting, so moving one changes
 * the results of a seeded run.
 */
#include "ct/ml/simulation/RandomSimulateCBCTOperation.h"

#include <memory>

namespace Ostrelan::CT
{
	RandomSimulateCBCTOperation::RandomSimulateCBCTOperation()
		: ML::RandomOperation<SimulateCBCTOperation>("RandomSimulateCBCTOperation", std::make_unique<SimulateCBCTOperation>(), 1.0)
	{
		SimulateCBCTOperation& op = *m_operation;
		setRandomizedParameters(
			{&op.p_offsetRot, &op.p_reconSize, &op.p_detSizeY, &op.p_numFrames, &op.p_cropFan, &op.p_reconstruct, &op.p_artifacts});
	}

	RandomSimulateCBCTOperation::~RandomSimulateCBCTOperation() = default;

	void RandomSimulateCBCTOperation::randomizeOperation(const ML::DataItem& item)
	{
		(void)item;
		SimulateCBCTOperation& op = *m_operation;
		Random::Generator& random = randomGenerator();
		const Eigen::Vector2d detSizeY = p_detSizeYRange.value();
		op.p_detSizeY = random.getUniformReal<double>(detSizeY[0], detSizeY[1]);
		const Eigen::Vector2d reconSize = p_reconSizeRange.value();
		op.p_reconSize = random.getUniformReal<double>(reconSize[0], reconSize[1]);
		// One bound serves all three angles: 5 gives each angle its own draw between −5 and 5.
		const double a = p_absOffsetRotRange.value();
		Eigen::Vector3d rotation;
		for (int k = 0; k < 3; ++k)
			rotation[k] = random.getUniformReal<double>(-a, a);
		op.p_offsetRot = rotation;
		const PropertiesDetail::Vector2i frames = p_numFramesRange.value();
		op.p_numFrames = random.getUniformInteger<int>(frames[0], frames[1]);
		// The comparison is strict, so a probability of 0 never switches the setting on, not even
		// for a draw of exactly 0.
		op.p_cropFan = random.getUniformReal<double>(0.0, 1.0) < p_probabilityCropFan.value();
		op.p_reconstruct = random.getUniformReal<double>(0.0, 1.0) < p_probabilityReconstruct.value();
		op.p_artifacts = random.getUniformReal<double>(0.0, 1.0) < p_probabilityArtifacts.value();
	}
}
