/*
 * Holds the two settings that relative transformations share and treats them as a pair when
 * copying, reading and writing. The setup wrapper derived from this class runs configure and
 * configuration here before its own part, because the reference decides which further settings it
 * handles.
 */
#include "ct/data/RelativeTransformationConfig.h"

#include "host/core/ParamType.h"

namespace Ostrelan::CT
{
	RelativeTransformationConfig::RelativeTransformationConfig()
	{
		// The names stand in the order of TransformationReference, World = 0 and Detector = 1.
		p_reference.setAttribute("values", "World, Detector");
		p_reference.setParamType(PropertiesDetail::TypeChoice);
		// A yes/no setting: offered as a check box, not as a number.
		p_keepSourceFixedRelativeToDetector.setParamType(PropertiesDetail::TypeBool);
	}

	RelativeTransformationConfig::RelativeTransformationConfig(const RelativeTransformationConfig& other)
		: Configurable(other)
		, p_keepSourceFixedRelativeToDetector(other.p_keepSourceFixedRelativeToDetector)
		, p_reference(other.p_reference)
	{
	}

	RelativeTransformationConfig& RelativeTransformationConfig::operator=(const RelativeTransformationConfig& other)
	{
		// Self-assignment skips both copies, so it announces no change.
		if (this != &other)
		{
			p_keepSourceFixedRelativeToDetector = other.p_keepSourceFixedRelativeToDetector.value();
			p_reference = other.p_reference;
		}
		return *this;
	}

	RelativeTransformationConfig::~RelativeTransformationConfig() = default;

	void RelativeTransformationConfig::configure(const Properties* properties)
	{
		p_keepSourceFixedRelativeToDetector.configure(properties);
		p_reference.configure(properties);
	}

	void RelativeTransformationConfig::configuration(Properties* properties) const
	{
		p_keepSourceFixedRelativeToDetector.configuration(properties);
		p_reference.configuration(properties);
	}
}
