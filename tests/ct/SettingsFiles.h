#pragma once

#include "host/core/Properties.h"

#include <string>
#include <utility>
#include <vector>

namespace Ostrelan::TestSupport
{
	/// A settings file that gives the lead settings and one key path ("block/key" in its nested block).
	inline Properties settingsWithOne(const std::string& id, const std::vector<std::pair<std::string, std::string>>& lead,
									  const std::string& key, const std::string& value)
	{
		Properties root(id);
		for (const auto& [k, v] : lead)
			root.setParam(k, v);
		Properties* block = &root;
		std::string rest = key;
		for (size_t slash = rest.find('/'); slash != std::string::npos; slash = rest.find('/'))
		{
			const std::string name = rest.substr(0, slash);
			Properties* sub = block->subProperties(name);
			block = sub ? sub : block->addSubProperties(name);
			rest = rest.substr(slash + 1);
		}
		block->setParam(rest, value);
		return root;
	}
}
