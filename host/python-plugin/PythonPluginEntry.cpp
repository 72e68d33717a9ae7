// Entry points of the Python plug-in library.

#include "host/python/EmbeddedPythonInterpreter.h"
#include "host/python/PythonPluginEntryPoints.h"

#include <memory>

namespace
{
	const char* pluginId() { return Ostrelan::PythonPlugin::id(); }
}

OSTRELAN_PYTHON_PLUGIN_ENTRY_POINTS(pluginId, std::make_unique<Ostrelan::EmbeddedPythonInterpreter>())
