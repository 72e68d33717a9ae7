/*
 * Gives each object its own shared token holding its address and passes that token to the includes
 * it makes.
 */
#include "host/gl/AbstractInclude.h"

#include "host/gl/MultiAbstractInclude.h"

namespace Ostrelan::GL
{
	AbstractInclude::AbstractInclude()
		: m_token(std::make_shared<const AbstractInclude* const>(this))
	{
	}

	// Delegating creates a fresh token; sharing the original's would leave the copy's includes
	// pointing at the original.
	AbstractInclude::AbstractInclude(const AbstractInclude&)
		: AbstractInclude()
	{
	}

	AbstractInclude::~AbstractInclude() = default;

	std::unique_ptr<MultiAbstractInclude> AbstractInclude::createMultiInclude(const std::string& name) const
	{
		return std::make_unique<MultiAbstractInclude>(m_token, name);
	}

	int AbstractInclude::setIncludeArguments(Program& program, const SharedImage&, const std::string& prefix) const
	{
		return setIncludeArguments(program, prefix);
	}
}
