// The spectrum script: the exact texts a Python plug-in receives (fake interpreter), the run through
// the real embedded interpreter with numpy, and the failures.

#include "ct/simulation/spectral/SpectralScript.h"
#include "tests/support/pythonplugin/FakePythonState.h"

#include "host/core/Log.h"
#include "host/core/PluginManager.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/python/PythonInterpreterInterface.h"
#include "host/python/PythonPlugin.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using TestSupport::FakePythonState;

namespace
{
	// Flattens the pixels of the first image into a vector. Data that is not an image set, or a
	// set without images, gives an empty vector, so a comparison fails instead of reading through
	// a null pointer. The size counts elements and the bytes are taken as floats without a type
	// check, so pass only sets that hold float images.
	std::vector<float> firstImage(const std::shared_ptr<Data>& data)
	{
		auto set = std::dynamic_pointer_cast<SharedImageSet>(data);
		if (!set || set->empty())
			return {};
		const MemImage* mem = set->get(0)->mem();
		std::vector<float> v(mem->size());
		std::memcpy(v.data(), mem->data(), v.size() * sizeof(float));
		return v;
	}

	// Loads the fake interpreter plug-in for each test and reaches its state through an exported C
	// function. A test sets in that state what the fake shall return, then reads back the scripts
	// and calls it received.
	class FakePython : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			ASSERT_TRUE(PluginManager::instance().load(OSTRELAN_FAKE_PYTHON_PLUGIN).ok());
			// RTLD_NOLOAD gives a handle only to a library that is already loaded, so this is the
			// instance the plug-in manager uses and not a second one with its own state.
			void* handle = dlopen(OSTRELAN_FAKE_PYTHON_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
			ASSERT_NE(handle, nullptr);
			auto get = reinterpret_cast<TestSupport::FakePythonStateFunction>(dlsym(handle, "ostrelanFakePythonState"));
			// This gives back only the reference taken by dlopen above; the manager's own
			// reference keeps the library mapped, so the function can still be called below.
			// Closing before the assertion also releases it when the symbol is missing.
			dlclose(handle);
			ASSERT_NE(get, nullptr);
			// The state belongs to the plug-in, not to the fixture, so it is reset to its defaults
			// to drop the scripts and settings of an earlier test.
			state = get();
			*state = FakePythonState{};
		}
		// After unloading, the state pointer must not be used any more.
		void TearDown() override { PluginManager::instance().unloadAll(); }

		FakePythonState* state = nullptr;
	};
}

TEST(SpectralScript, WithoutPythonPluginNothingChanges)
{
	// A plug-in left loaded by another test could supply an interpreter and defeat the purpose of
	// this one.
	ASSERT_TRUE(PluginManager::get().empty());
	LogRecorder rec(0);
	// The two vectors differ in length and content, so resizing, clearing or swapping them would
	// show in the comparisons below.
	std::vector<float> energies = {1, 2}, spectrum = {3};
	EXPECT_FALSE(Spectral::generateXRaySpectrum(1, 120, 7, energies, spectrum));
	EXPECT_TRUE(rec.contains(4, "CT.Spectral", "Python interpreter not available"));
	EXPECT_EQ(energies, (std::vector<float>{1, 2}));
	EXPECT_EQ(spectrum, (std::vector<float>{3}));
}

TEST_F(FakePython, ScriptAndCallTextsAreExact)
{
	state->spectrum = {10, 20, 30};
	state->energies = {0.75f, 1.25f, 1.75f};
	std::vector<float> energies(100, 9.0f), spectrum(100, 9.0f); // longer: shrinks to the new bins
	ASSERT_TRUE(Spectral::generateXRaySpectrum(0.5f, 90, 12, energies, spectrum));
	EXPECT_EQ(spectrum, state->spectrum);
	EXPECT_EQ(energies, state->energies);

	// Line by line: a leading line feed, a tab before each line of the body, three tabs at the end.
	const char* lines[] = {
		"import ostrelan as osl",
		"import numpy as np",
		"import spekpy as sp",
		"",
		("def calculate_spectrum(osl_spectrum: osl.SharedImageSet, osl_energy_bins: osl.SharedImageSet, dE : float, kvp : "
		 "float, anode_angle: float):"),
		"\ts = sp.Spek(kvp=kvp, targ='W', th=anode_angle, dk=dE, physics='kqp')",
		"\tspectrum_data = s.get_spectrum()",
		"\tenergy_bins = spectrum_data[0].reshape([1,-1,1])  # keV",
		"\tspectrum = spectrum_data[1].reshape([1,-1,1])  # photons / cm^2 ",
		"\tosl_spectrum.assign_array(spectrum.astype(np.float32))",
		"\tosl_energy_bins.assign_array(energy_bins.astype(np.float32))",
	};
	std::string expected;
	// The line feed goes before each line, so the text begins with one and the last body line has
	// none until the tail is added.
	for (const char* line : lines)
		expected += std::string("\n") + line;
	expected += "\n\t\t\t";
	ASSERT_EQ(state->scripts.size(), 1u);
	// Checked apart from the text, since a lost tab or trailing blank is easier to see as a wrong
	// length than in two long strings.
	EXPECT_EQ(state->scripts[0].size(), 552u);
	EXPECT_EQ(state->scripts[0], expected);
	ASSERT_EQ(state->calls.size(), 1u);
	// The numbers are the arguments 0.5, 90 and 12 from above in the same order, written with six
	// decimals.
	EXPECT_EQ(state->calls[0], "calculate_spectrum(spectrum, energyBins, 0.500000,90.000000,12.000000)");
	// The call text refers to the image sets by these names, so they must match its first two
	// arguments.
	EXPECT_EQ(state->variableNames, (std::vector<std::string>{"energyBins", "spectrum"}));
}

TEST_F(FakePython, FailuresLeaveTheOutputs)
{
	std::vector<float> energies = {1}, spectrum = {2};
	LogRecorder rec(0);

	state->running = false;
	EXPECT_FALSE(Spectral::generateXRaySpectrum(1, 120, 7, energies, spectrum));
	EXPECT_TRUE(rec.contains(4, "CT.Spectral", "Python interpreter not running"));
	// The running check comes before any script is sent.
	EXPECT_TRUE(state->scripts.empty());

	// A runtime error's text is the whole message.
	state->running = true;
	state->error = "ModuleNotFoundError: No module named 'spekpy'";
	// Drops the record of the stopped interpreter, so that the count of one below covers this run
	// alone.
	rec.clear();
	EXPECT_FALSE(Spectral::generateXRaySpectrum(1, 120, 7, energies, spectrum));
	ASSERT_EQ(rec.records().size(), 1u);
	EXPECT_EQ(rec.records()[0].text, state->error);
	EXPECT_EQ(rec.records()[0].level, 4);

	// A script that leaves one of the sets without an image.
	state->error.clear();
	state->spectrum = {5, 6};
	state->energies = {1.5f, 2.5f};
	// The first round gives an image to the energies only, the second to the spectrum only. Either
	// half alone must be refused.
	for (bool spectrumAssigned : {false, true})
	{
		state->assignSpectrum = spectrumAssigned;
		state->assignEnergies = !spectrumAssigned;
		rec.clear();
		EXPECT_FALSE(Spectral::generateXRaySpectrum(1, 120, 7, energies, spectrum));
		EXPECT_TRUE(rec.contains("without a float image"));
	}
	// The vectors are never reset between the four failing calls, so a value written by any of
	// them would still be seen here.
	EXPECT_EQ(energies, std::vector<float>{1});
	EXPECT_EQ(spectrum, std::vector<float>{2});
}

TEST(SpectralScript, RealInterpreterRunsNumpyAndReportsPythonErrors)
{
	ASSERT_TRUE(PluginManager::instance().load(OSTRELAN_PYTHON_PLUGIN).ok());
	PythonPlugin* plugin = nullptr;
	for (const auto& e : PluginManager::get())
		plugin = plugin ? plugin : dynamic_cast<PythonPlugin*>(e.plugin);
	ASSERT_NE(plugin, nullptr);
	ASSERT_TRUE(plugin->isInterpreterRunning());
	PythonInterpreterInterface* python = plugin->interpreter();

	// The module binds host image sets; numpy arrays become float images (h, w, c).
	PythonInterpreterInterface::Variables vars{{"a", std::make_shared<SharedImageSet>()}, {"b", std::make_shared<SharedImageSet>()}};
	// The function and the np import stay defined in the interpreter, and the later runs in this
	// test rely on both.
	python->runScript("import numpy as np\nimport ostrelan as osl\ndef fill(x, values):\n    x.assign_array(np.asarray(values))\n");
	python->runWithVariables("fill(a, [[1.5, 2.5, 3.5]])\nb.assign_array(np.arange(6, dtype=np.float64).reshape([2, 3, 1]))\n", vars);
	EXPECT_EQ(firstImage(vars["a"]), (std::vector<float>{1.5f, 2.5f, 3.5f}));
	EXPECT_EQ(firstImage(vars["b"]), (std::vector<float>{0, 1, 2, 3, 4, 5}));
	auto b = std::dynamic_pointer_cast<SharedImageSet>(vars["b"]);
	// The array shape is rows first: reshape([2, 3, 1]) means height 2, width 3 and one channel.
	EXPECT_EQ(b->get(0)->mem()->width(), 3);
	EXPECT_EQ(b->get(0)->mem()->height(), 2);

	// Python errors arrive as runtime errors with the interpreter's text.
	try
	{
		python->runWithVariables("raise ValueError('bad spectrum')", vars);
		ADD_FAILURE() << "no exception";
	}
	catch (const std::runtime_error& e)
	{
		// Only a part of the message is compared, so text around it, such as a traceback, does not
		// matter.
		EXPECT_NE(std::string(e.what()).find("ValueError: bad spectrum"), std::string::npos) << e.what();
	}

	// The script's package is not installed here: the import fails and the run reports it.
	python->runScript("import importlib.util\nspekpy_found = importlib.util.find_spec('spekpy') is not None\n");
	// The answer comes back as an image of one pixel, 1 for an installed package and 0 for a
	// missing one.
	PythonInterpreterInterface::Variables probe{{"found", std::make_shared<SharedImageSet>()}};
	python->runWithVariables("found.assign_array(np.array([1.0 if spekpy_found else 0.0]))", probe);
	if (firstImage(probe["found"]) == std::vector<float>{0.0f})
	{
		LogRecorder rec(0);
		std::vector<float> energies = {1}, spectrum = {2};
		EXPECT_FALSE(Spectral::generateXRaySpectrum(1, 120, 7, energies, spectrum));
		EXPECT_TRUE(rec.contains(4, "CT.Spectral", "No module named 'spekpy'"));
		EXPECT_EQ(spectrum, std::vector<float>{2});
	}
	else
		std::cout << "spekpy is installed: the failing import is not checked\n";

	// With a stand-in package of that name, the script's arrays arrive in the two outputs.
	python->runScript(R"(
import sys, types
class Spek:
    def __init__(self, kvp, targ, th, dk, physics):
        self.k = np.arange(dk * 1.5, kvp, dk)
    def get_spectrum(self):
        return self.k, np.maximum(0.0, 100.0 - self.k)
sys.modules['spekpy'] = types.SimpleNamespace(Spek=Spek)
)");
	// Empty vectors this time: they must grow to the five bins, whereas the fake run shrinks
	// longer ones.
	std::vector<float> energies, spectrum;
	ASSERT_TRUE(Spectral::generateXRaySpectrum(10, 60, 7, energies, spectrum));
	EXPECT_EQ(energies, (std::vector<float>{15, 25, 35, 45, 55}));
	EXPECT_EQ(spectrum, (std::vector<float>{85, 75, 65, 55, 45}));
	python->runScript("del sys.modules['spekpy']");
	// The plugin and python pointers are invalid from here on.
	PluginManager::instance().unloadAll();
}
