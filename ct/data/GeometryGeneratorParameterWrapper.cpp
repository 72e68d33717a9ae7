/*
 * Writes a whole parameter vector into a generator's settings while the metadata holds its
 * generator updates back, so they run once at the end.
 */
#include "ct/data/GeometryGeneratorParameterWrapper.h"

#include "ct/data/ConeBeamMetadata.h"

#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT
{
	GeometryGeneratorParameterWrapper::GeometryGeneratorParameterWrapper(SharedImageSet& set)
		: m_set(set)
	{
	}

	GeometryGeneratorParameterWrapper::GeometryGeneratorParameterWrapper(GeometryGeneratorParameterWrapper&& other)
		: m_set(other.m_set)
	{
		addParamWrapper(static_cast<const ParameterWrapperBase&>(other));
	}

	void GeometryGeneratorParameterWrapper::deserialize(const double* x)
	{
		ConeBeamMetadata* metadata = m_set.components().get<ConeBeamMetadata>();
		// Without metadata there is no update to hold back, and the values are written all the
		// same.
		if (metadata)
			metadata->delayGeneratorUpdateBegin();
		CombinedParameterWrapper::deserialize(x);
		if (metadata)
			metadata->delayGeneratorUpdateEnd();
	}

	std::unique_ptr<ParameterWrapperBase> GeometryGeneratorParameterWrapper::clone() const
	{
		// The children are added one by one, so the copy has the same structure as this wrapper.
		auto copy = std::make_unique<GeometryGeneratorParameterWrapper>(m_set);
		for (int i = 0; i < numChildren(); ++i)
			copy->addParamWrapper(child(i));
		return copy;
	}
}
