/*
 * Both directions assign the whole Properties tree, so entries are not merged one by one in this
 * class.
 */
#include "host/core/TrivialConfigurable.h"

namespace Ostrelan::detail
{
	TrivialConfigurable::~TrivialConfigurable() = default;

	void TrivialConfigurable::configure(const Properties* properties)
	{
		if (properties)
			m_properties = *properties;
	}

	void TrivialConfigurable::configuration(Properties* properties) const
	{
		if (properties)
			*properties = m_properties;
	}
}
