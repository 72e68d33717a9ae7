#pragma once

#include <string>
#include <vector>

namespace Ostrelan
{
	class Data;
}

namespace Ostrelan::CT
{
	/// What the catalogue entry of the full id needs as data, in words, with what is wrong with the
	/// selection where that can be told; "" for an entry it does not know. The main window quotes it when
	/// an entry refuses the selection.
	std::string explainDataNeeds(const std::string& id, const std::vector<Data*>& selected);
}
