/*
 * Gives derived geometry generators a single transformation setup that applies to the whole set
 * instead of to one frame, held as a sub-property attached to its owner.
 */
#pragma once

#include "ct/data/GeometryGenerator.h"
#include "ct/data/RelativeTransformationSetupWrapper.h"

#include "host/core/SubProperty.h"

namespace Ostrelan::CT::detail
{
	/// A generator base with one transformation setup ("transformationSetup") for every frame.
	class GlobalTransformationGeneratorBase : public GeometryGenerator
	{
	public:
		GlobalTransformationGeneratorBase() = default;
		explicit GlobalTransformationGeneratorBase(const SharedImageSet& set);
		GlobalTransformationGeneratorBase(const GlobalTransformationGeneratorBase& other);
		GlobalTransformationGeneratorBase& operator=(const GlobalTransformationGeneratorBase& other);
		// Pure virtual, so the class stays abstract; derived destructors still call it, which
		// requires a definition.
		~GlobalTransformationGeneratorBase() override = 0;

		SubProperty<RelativeTransformationSetupWrapper> p_transformationSetup{"transformationSetup",
																			  RelativeTransformationSetupWrapper(), this};
	};
}
