/*
 * Rewrites names and texts for the GL side of leaves: one function exchanges a leading prefix, the
 * other replaces a text wherever it occurs.
 */
#include "host/imagemath/LeafGl.h"

namespace Ostrelan::ImageMath::internal
{
	std::string bindingName(const std::string& identifier, const std::string& namingPrefix, const std::string& bindingPrefix)
	{
		if (namingPrefix.empty())
			return bindingPrefix + identifier;
		if (identifier.compare(0, namingPrefix.size(), namingPrefix) == 0)
			return bindingPrefix + identifier.substr(namingPrefix.size());
		return identifier;
	}

	std::string replaceAllCopy(const std::string& text, const std::string& from, const std::string& to)
	{
		// An empty from would match at pos without advancing it, so the loop would never end.
		if (from.empty())
			return text;
		std::string out;
		size_t pos = 0;
		while (true)
		{
			const size_t hit = text.find(from, pos);
			if (hit == std::string::npos)
				break;
			out.append(text, pos, hit - pos);
			out += to;
			pos = hit + from.size();
		}
		out.append(text, pos, std::string::npos);
		return out;
	}
}
