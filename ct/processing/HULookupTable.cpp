#include "ct/processing/HULookupTable.h"

#include <fstream>
#include <locale>
#include <sstream>

namespace Ostrelan::CT::HULookupTable
{
	Pairs read(std::istream& in)
	{
		// The decimal point is a period whatever the process locale says.
		in.imbue(std::locale::classic());
		Pairs pairs;
		double value = 0.0, hu = 0.0;
		while (in >> value && in >> hu)
			pairs.emplace_back(value, hu);
		return pairs;
	}

	Pairs parse(const std::string& text)
	{
		std::istringstream in(text);
		return read(in);
	}

	Pairs load(const std::string& path)
	{
		std::ifstream in(path);
		if (!in)
			return {};
		return read(in);
	}
}
