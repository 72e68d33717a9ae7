#pragma once

#include <string>
#include <vector>

namespace Ostrelan::CT
{
	/// The value printed with "%f", trailing zeros and then a trailing point removed; "0" when nothing
	/// is left (100 -> "100", 0.5 -> "0.5", 7.25 -> "7.25").
	std::string toTrimmedString(float value);
}

namespace Ostrelan::CT::Spectral
{
	/// Name of the repository that holds the attenuation tables and tube spectra.
	inline constexpr const char* kXRayDataRepository = "OstrelanCTXRayData";
	/// Log category of the spectral functions.
	inline constexpr const char* kLogCategory = "CT.Spectral";

	/// Mass attenuation coefficient (mm²/g) of a material id at each energy (keV), linearly interpolated
	/// in the table "MuRho_<material>.bin". False, after an error message, when the table is missing or
	/// unreadable or an energy lies outside it; muRho then keeps the request's size.
	bool loadMuRho(const std::string& material, const std::vector<float>& energies, std::vector<float>& muRho);

	/// The stored tube spectrum for the energy step dE (keV), tube voltage kV and anode angle (degrees):
	/// bin k at energy (k + 1.5)·dE. False, after a warning, when the repository does not hold it; the
	/// outputs are then left untouched.
	bool loadXRaySpectrum(float dE, float kV, float anodeAngle, std::vector<float>& energies, std::vector<float>& spectrum);
}
