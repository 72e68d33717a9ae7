#pragma once

#include <string>
#include <vector>

namespace Ostrelan::Tools
{
	/// The energy grid of every attenuation table: E0 = 1 keV, step 0.5 keV, 999 entries (up to 500 keV).
	struct MuRhoGrid
	{
		float e0 = 1.0f;
		float step = 0.5f;
		int count = 999;
	};

	/// What an attenuation-table id stands for in xraylib: an element (z > 0) or a compound text that
	/// xraylib's compound functions accept (a formula or a NIST compound name).
	struct ResolvedMaterial
	{
		int z = 0;
		std::string compound;
	};

	/// Resolves a material id: an element symbol; a NIST compound of xraylib matched by name on letters
	/// and digits only, case ignored; the formulas "H2O" and "CsI"; "Cadmium_Zinc_Telluride", which the
	/// NIST list lacks, as Cd0.9Zn0.1Te. Throws std::runtime_error for an id that resolves to nothing.
	ResolvedMaterial resolveMaterial(const std::string& id);

	/// Total mass attenuation coefficient with coherent scattering, in mm²/g, at the energy in keV.
	double massAttenuation(const ResolvedMaterial& material, double energyKeV);

	/// The attenuation table's bytes: E0, step (float32), count (int32), then count float32 values in mm²/g.
	std::string muRhoTable(const ResolvedMaterial& material, const MuRhoGrid& grid = {});

	/// The letters and digits of a name, lower case ("Air, Dry (near sea level)" -> "airdrynearsealevel").
	std::string matchKey(const std::string& name);
}
