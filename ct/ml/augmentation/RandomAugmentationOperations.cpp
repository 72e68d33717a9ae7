/*
 * Draws new parameter values for the wrapped X-ray operations from uniform distributions. Each
 * constructor hands its base class the operation to wrap and registers the parameters that are to
 * be redrawn; randomizeOperation then overwrites those through m_operation. The item passed in is
 * not read, so the values depend on the configured ranges and the generator alone.
 */
#include "ct/ml/augmentation/RandomAugmentationOperations.h"

#include <memory>

namespace Ostrelan::CT
{
	RandomXRaySamplingOperation::RandomXRaySamplingOperation()
		: ML::RandomOperation<XRaySamplingOperation>("RandomXRaySamplingOperation", std::make_unique<XRaySamplingOperation>(), 1.0)
	{
		setRandomizedParameters({&m_operation->rotation(), &m_operation->sideStretching(), &m_operation->centerTex()});
	}

	RandomXRaySamplingOperation::~RandomXRaySamplingOperation() = default;

	void RandomXRaySamplingOperation::randomizeOperation(const ML::DataItem&)
	{
		Random::Generator& random = randomGenerator();
		const double rotationRange = m_absRotationRange.value();
		m_operation->rotation() = random.getUniformReal<double>(-rotationRange, rotationRange);

		const double offsetRange = m_centerOffsetRange.value();
		// The two draws are separate statements because C++ leaves the evaluation order of
		// function arguments open; inside the Vector2d call, dx and dy could swap between
		// compilers for the same seed. A range of 0.1 puts each centre component between 0.4 and
		// 0.6.
		const double dx = random.getUniformReal<double>(-offsetRange, offsetRange);
		const double dy = random.getUniformReal<double>(-offsetRange, offsetRange);
		m_operation->centerTex() = Eigen::Vector2d(0.5 + dx, 0.5 + dy);

		const Eigen::Vector2d scale = m_scaleRange.value();
		const Eigen::Vector2d aspect = m_aspectRatioRange.value();
		const double s = random.getUniformReal<double>(scale.x(), scale.y());
		const double a = random.getUniformReal<double>(aspect.x(), aspect.y());
		// The aspect changes y only: s = 0.8 and a = 1.25 give (0.8, 1.0).
		m_operation->sideStretching() = Eigen::Vector2d(s, s * a);
	}

	RandomXRayFixtureOperation::RandomXRayFixtureOperation()
		: ML::RandomOperation<XRayFixtureOperation>("RandomXRayFixtureOperation", std::make_unique<XRayFixtureOperation>(), 1.0)
	{
		setRandomizedParameters({&m_operation->radius()});
	}

	RandomXRayFixtureOperation::~RandomXRayFixtureOperation() = default;

	void RandomXRayFixtureOperation::randomizeOperation(const ML::DataItem&)
	{
		const Eigen::Vector2d range = m_radiusRange.value();
		m_operation->radius() = randomGenerator().getUniformReal<double>(range.x(), range.y());
	}

	RandomXRayUndoLogConversionOperation::RandomXRayUndoLogConversionOperation()
		: ML::RandomOperation<XRayUndoLogConversionOperation>("RandomXRayUndoLogConversionOperation",
															  std::make_unique<XRayUndoLogConversionOperation>(), 1.0)
	{
	}

	RandomXRayUndoLogConversionOperation::~RandomXRayUndoLogConversionOperation() = default;

	void RandomXRayUndoLogConversionOperation::randomizeOperation(const ML::DataItem&)
	{
	}
}
