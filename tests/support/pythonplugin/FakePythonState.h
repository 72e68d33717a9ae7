#pragma once

#include <string>
#include <vector>

namespace Ostrelan::TestSupport
{
	/// What the fake Python plug-in's interpreter saw and what it does; the test reaches it through the
	/// library's exported function "ostrelanFakePythonState".
	struct FakePythonState
	{
		bool running = true;
		/// Texts handed to runScript and to runWithVariables, in order.
		std::vector<std::string> scripts;
		std::vector<std::string> calls;
		/// Names of the variables bound in the last runWithVariables.
		std::vector<std::string> variableNames;
		/// Assigned as one-row float images to "spectrum" and "energyBins" (nothing when not assign...).
		std::vector<float> spectrum;
		std::vector<float> energies;
		bool assignSpectrum = true;
		bool assignEnergies = true;
		/// When not empty, runWithVariables throws std::runtime_error with this text.
		std::string error;
	};

	using FakePythonStateFunction = FakePythonState* (*)();
}
