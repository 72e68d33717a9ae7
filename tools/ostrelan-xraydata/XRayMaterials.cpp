/*
 * Turns material ids into xraylib lookups and their attenuation into binary tables.
 * resolveMaterial yields an atomic number or a compound text, massAttenuation picks the xraylib
 * call from that, and muRhoTable samples it over the grid. xraylib errors end as exceptions
 * through check, except a failed symbol lookup, which only moves the search on to the NIST list.
 */
#include "tools/ostrelan-xraydata/XRayMaterials.h"

#include <xraylib.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace Ostrelan::Tools
{
	namespace
	{
		/// Throws with xraylib's message when a call reported an error, then frees the error.
		void check(xrl_error* error, const std::string& what)
		{
			if (!error)
				return;
			// Copied before the free, because the text belongs to the error object.
			std::string message = what + ": " + (error->message ? error->message : "xraylib error");
			xrl_error_free(error);
			throw std::runtime_error(message);
		}

		// Returns the list's own spelling, or an empty string if no name has the same matchKey.
		std::string findNistCompound(const std::string& id)
		{
			int count = 0;
			xrl_error* error = nullptr;
			char** names = GetCompoundDataNISTList(&count, &error);
			check(error, "NIST compound list");
			std::string found;
			const std::string key = matchKey(id);
			for (int i = 0; i < count; ++i)
			{
				// The first match wins, but the loop runs on because each name must be freed
				// separately, before the array.
				if (found.empty() && matchKey(names[i]) == key)
					found = names[i];
				xrlFree(names[i]);
			}
			xrlFree(names);
			return found;
		}

		void appendBytes(std::string& out, const void* value, size_t size)
		{
			out.append(static_cast<const char*>(value), size);
		}
	}

	std::string matchKey(const std::string& name)
	{
		std::string key;
		// unsigned char keeps bytes above 127 valid arguments for std::isalnum.
		for (unsigned char c : name)
			if (std::isalnum(c))
				key += static_cast<char>(std::tolower(c));
		return key;
	}

	ResolvedMaterial resolveMaterial(const std::string& id)
	{
		// Formulas: water and caesium iodide by their chemical formulas; CdZnTe is not in the NIST list
		// and is taken with the usual detector-grade zinc fraction of 10 %.
		if (id == "H2O" || id == "CsI")
			return {0, id};
		if (id == "Cadmium_Zinc_Telluride")
			return {0, "Cd0.9Zn0.1Te"};
		xrl_error* error = nullptr;
		const int z = SymbolToAtomicNumber(id.c_str(), &error);
		if (error)
			xrl_error_free(error);
		else if (z > 0)
			return {z, {}};
		std::string nist = findNistCompound(id);
		if (nist.empty())
			throw std::runtime_error("material id " + id + " is neither an element, a NIST compound nor a known formula");
		return {0, nist};
	}

	double massAttenuation(const ResolvedMaterial& material, double energyKeV)
	{
		xrl_error* error = nullptr;
		const double cm2PerG = material.z > 0 ? CS_Total(material.z, energyKeV, &error)
											  : CS_Total_CP(material.compound.c_str(), energyKeV, &error);
		check(error, "attenuation of " + (material.z > 0 ? std::to_string(material.z) : material.compound));
		return cm2PerG * 100.0; // cm²/g -> mm²/g
	}

	std::string muRhoTable(const ResolvedMaterial& material, const MuRhoGrid& grid)
	{
		static_assert(sizeof(float) == 4 && sizeof(std::int32_t) == 4);
		std::string out;
		appendBytes(out, &grid.e0, 4);
		appendBytes(out, &grid.step, 4);
		const std::int32_t count = grid.count;
		appendBytes(out, &count, 4);
		for (int k = 0; k < grid.count; ++k)
		{
			// Computing each energy from k avoids accumulated rounding; by default k = 998 gives 1
			// + 998·0.5 = 500 keV, and the table takes 12 + 999·4 = 4008 bytes.
			const float value = static_cast<float>(massAttenuation(material, grid.e0 + double(k) * grid.step));
			appendBytes(out, &value, 4);
		}
		return out;
	}
}
