/*
 * Hands the image set to the geometry generator base and carries the transformation setup along
 * when one generator is copied from another.
 */
#include "ct/data/GlobalTransformationGeneratorBase.h"

namespace Ostrelan::CT::detail
{
	// The set goes only to the base; p_transformationSetup starts from its own default.
	GlobalTransformationGeneratorBase::GlobalTransformationGeneratorBase(const SharedImageSet& set)
		: GeometryGenerator(set)
	{
	}

	GlobalTransformationGeneratorBase::GlobalTransformationGeneratorBase(const GlobalTransformationGeneratorBase& other)
		: GeometryGenerator(other)
		, p_transformationSetup(other.p_transformationSetup)
	{
	}

	GlobalTransformationGeneratorBase& GlobalTransformationGeneratorBase::operator=(const GlobalTransformationGeneratorBase& other)
	{
		// Assigning a generator to itself leaves the setup untouched.
		if (this != &other)
			p_transformationSetup = other.p_transformationSetup;
		return *this;
	}

	GlobalTransformationGeneratorBase::~GlobalTransformationGeneratorBase() = default;
}
