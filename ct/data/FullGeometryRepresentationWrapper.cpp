/*
 * Holds one frame's source and detector components as configurable sub-properties and copies them
 * from wrapper to wrapper. The copy constructor initialises both directly, while assignment goes
 * through the two setters, so that listeners of an existing wrapper hear of the new content.
 */
#include "ct/data/FullGeometryRepresentationWrapper.h"

namespace Ostrelan::CT
{
	FullGeometryRepresentationWrapper::FullGeometryRepresentationWrapper(const FullGeometryRepresentationWrapper& other)
		: Configurable(other)
		, p_sourceComponent(other.p_sourceComponent)
		, p_detectorComponent(other.p_detectorComponent)
	{
	}

	FullGeometryRepresentationWrapper& FullGeometryRepresentationWrapper::operator=(const FullGeometryRepresentationWrapper& other)
	{
		// Assigning a wrapper to itself changes nothing, so it announces nothing either.
		if (this != &other)
		{
			setSource(other.p_sourceComponent.value());
			setDetector(other.p_detectorComponent.value());
		}
		return *this;
	}

	FullGeometryRepresentationWrapper::~FullGeometryRepresentationWrapper() = default;

	void FullGeometryRepresentationWrapper::setSource(const SourceDataComponent& source)
	{
		// SubProperty assignment blocks the sub-property's signal while copying and announces once.
		p_sourceComponent = source;
	}

	void FullGeometryRepresentationWrapper::setDetector(const DetectorDataComponent& detector)
	{
		p_detectorComponent = detector;
	}
}
