/*
 * Produces a tube spectrum by running an embedded Python script in the host's interpreter. The
 * script only defines a function; a second call, built as text, runs it with two empty image sets
 * bound as variables. The script fills these sets, and their first images are then copied into
 * plain float vectors. The caller's vectors change only after both copies have succeeded.
 */
#include "ct/simulation/spectral/SpectralScript.h"

#include "ct/simulation/spectral/SpectralData.h"

#include "host/core/Log.h"
#include "host/core/PixelType.h"
#include "host/core/PluginManager.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/python/PythonInterpreterInterface.h"
#include "host/python/PythonPlugin.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

namespace Ostrelan::CT
{
	namespace
	{
		// Defines calculate_spectrum; the call runs separately with the two image sets bound.
		constexpr const char* kScript = R"(
import ostrelan as osl
import numpy as np
import spekpy as sp

def calculate_spectrum(osl_spectrum: osl.SharedImageSet, osl_energy_bins: osl.SharedImageSet, dE : float, kvp : float, anode_angle: float):
	s = sp.Spek(kvp=kvp, targ='W', th=anode_angle, dk=dE, physics='kqp')
	spectrum_data = s.get_spectrum()
	energy_bins = spectrum_data[0].reshape([1,-1,1])  # keV
	spectrum = spectrum_data[1].reshape([1,-1,1])  # photons / cm^2 
	osl_spectrum.assign_array(spectrum.astype(np.float32))
	osl_energy_bins.assign_array(energy_bins.astype(np.float32))
			)";

		// The first usable entry that casts to PythonPlugin wins; null tells the caller that there
		// is none.
		PythonPlugin* findPythonPlugin()
		{
			for (const PluginManager::Entry& entry : PluginManager::get())
				if (entry.status == PluginManager::Usable)
					if (auto* plugin = dynamic_cast<PythonPlugin*>(entry.plugin))
						return plugin;
			return nullptr;
		}

		std::string callText(float dE, float kV, float anodeAngle)
		{
			char buffer[256];
			// The names spectrum and energyBins must match the keys bound in generateXRaySpectrum.
			// The text fits: a float printed with %f takes at most 47 characters, so three of them
			// plus 44 fixed characters make 185 of the 256.
			std::snprintf(buffer, sizeof(buffer), "calculate_spectrum(spectrum, energyBins, %f,%f,%f)", double(dE), double(kV),
						  double(anodeAngle));
			return buffer;
		}

		/// The float values of the first image of a set the script filled; false when there is none.
		bool readFirstImage(const std::shared_ptr<Data>& data, std::vector<float>& values)
		{
			auto set = std::dynamic_pointer_cast<SharedImageSet>(data);
			if (!set || set->empty())
				return false;
			const MemImage* image = set->get(0)->mem();
			// The values are copied as raw bytes below, so another pixel type must be refused
			// here; the script casts to float32 for this reason.
			if (!image || image->type() != PixelType::Float)
				return false;
			values.resize(image->size());
			if (!values.empty())
				std::memcpy(values.data(), image->data(), values.size() * sizeof(float));
			return true;
		}
	}

	bool Spectral::generateXRaySpectrum(float dE, float kV, float anodeAngle, std::vector<float>& energies, std::vector<float>& spectrum)
	{
		PythonPlugin* plugin = findPythonPlugin();
		if (!plugin)
		{
			LOG_ERROR(kLogCategory, "Python interpreter not available");
			return false;
		}
		if (!plugin->isInterpreterRunning())
		{
			LOG_ERROR(kLogCategory, "Python interpreter not running");
			return false;
		}
		PythonInterpreterInterface::Variables variables{{"spectrum", std::make_shared<SharedImageSet>()},
														{"energyBins", std::make_shared<SharedImageSet>()}};
		try
		{
			PythonInterpreterInterface* python = plugin->interpreter();
			// The definition has to run first, since the next call uses the function by name.
			python->runScript(kScript);
			python->runWithVariables(callText(dE, kV, anodeAngle), variables);
		}
		catch (const std::exception& e)
		{
			LOG_ERROR(kLogCategory, e.what());
			return false;
		}
		// Reading into locals keeps a spectrum from being replaced when its energies turn out to
		// be unreadable.
		std::vector<float> newSpectrum, newEnergies;
		if (!readFirstImage(variables["spectrum"], newSpectrum) || !readFirstImage(variables["energyBins"], newEnergies))
		{
			LOG_ERROR(kLogCategory, "The spectrum script left spectrum or energyBins without a float image");
			return false;
		}
		spectrum = std::move(newSpectrum);
		energies = std::move(newEnergies);
		return true;
	}
}
