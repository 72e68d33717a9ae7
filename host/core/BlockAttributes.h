#pragma once

#include "host/core/Properties.h"

#include <string>

namespace Ostrelan
{
	/// Sets one block attribute ("hidden", "label", ...) and keeps the others: an attribute of that name
	/// takes the value in its place, else the attribute is appended.
	inline void setBlockAttribute(Properties& block, const std::string& name, const std::string& value)
	{
		Properties::Attributes attributes = block.attributes();
		bool found = false;
		for (auto& attribute : attributes)
			if (attribute.first == name)
			{
				attribute.second = value;
				found = true;
			}
		if (!found)
			attributes.emplace_back(name, value);
		block.setAttributes(attributes);
	}
}
