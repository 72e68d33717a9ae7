// A Python plug-in whose interpreter runs nothing: it records the texts it is given and fills the
// variables as the test tells it, so that tests see exactly what a caller hands to the interpreter.

#include "tests/support/pythonplugin/FakePythonState.h"

#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "host/python/PythonInterpreterInterface.h"
#include "host/python/PythonPlugin.h"
#include "host/python/PythonPluginEntryPoints.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace
{
	using namespace Ostrelan;
	using TestSupport::FakePythonState;

	// The interpreter and the exported function share this one object. Scripts and calls pile up
	// while the library stays loaded, unless the test clears them.
	FakePythonState g_state;

	void assign(const std::shared_ptr<Data>& data, const std::vector<float>& values)
	{
		// Data of another type is left as it is, without an error.
		auto set = std::dynamic_pointer_cast<SharedImageSet>(data);
		if (!set)
			return;
		auto image = std::make_unique<TypedImage<float>>(int(values.size()), 1, 1, 1);
		std::copy(values.begin(), values.end(), image->pointer());
		// The set is changed in place, so other holders of the pointer see the new image; clearing
		// first leaves it as the only one.
		set->clear();
		set->add(std::unique_ptr<MemImage>(std::move(image)));
	}

	class FakeInterpreter : public PythonInterpreterInterface
	{
	public:
		bool start() override { return true; }
		bool isRunning() const override { return g_state.running; }
		void runScript(const std::string& script) override { g_state.scripts.push_back(script); }
		std::vector<std::shared_ptr<Data>> runWithVariables(const std::string& code, const Variables& variables) override
		{
			g_state.calls.push_back(code);
			g_state.variableNames.clear();
			for (const auto& [name, data] : variables)
				g_state.variableNames.push_back(name);
			// Sorted, so that a test's expected list does not depend on the iteration order of the
			// variables.
			std::sort(g_state.variableNames.begin(), g_state.variableNames.end());
			// The code and the names are already recorded, so a test can inspect them after the
			// throw; no variable has been assigned yet.
			if (!g_state.error.empty())
				throw std::runtime_error(g_state.error);
			std::vector<std::shared_ptr<Data>> out;
			for (const auto& [name, data] : variables)
			{
				if (name == "spectrum" && g_state.assignSpectrum)
					assign(data, g_state.spectrum);
				if (name == "energyBins" && g_state.assignEnergies)
					assign(data, g_state.energies);
				// Results follow the iteration order, not the sorted names, and share the caller's
				// objects.
				out.push_back(data);
			}
			return out;
		}
	};

	const char* pluginId() { return "Ostrelan.TestPlugin.FakePython"; }
}

extern "C" OSTRELAN_PLUGIN_EXPORT FakePythonState* ostrelanFakePythonState() { return &g_state; }

OSTRELAN_PYTHON_PLUGIN_ENTRY_POINTS(pluginId, std::make_unique<FakeInterpreter>())
