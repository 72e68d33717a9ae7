#pragma once

#include <vector>

namespace Ostrelan::CT::Spectral
{
	/// Computes a tungsten-anode tube spectrum for any energy step dE (keV), tube voltage kV and anode
	/// angle (degrees) with a Python script run by the host's Python plug-in; the script needs the
	/// Python package spekpy. Energies and spectrum are replaced by the package's bins on success; on
	/// failure (no Python plug-in, interpreter stopped, a script error) they are left untouched and the
	/// reason is logged.
	bool generateXRaySpectrum(float dE, float kV, float anodeAngle, std::vector<float>& energies, std::vector<float>& spectrum);
}
