/*
 * Passes an interpreter received at construction on to other code, and starts it in init. Callers
 * ask isInterpreterRunning before use, since init reports Success either way.
 */
#include "host/python/PythonPlugin.h"

#include "host/python/PythonInterpreterInterface.h"

#include "host/core/Log.h"

namespace Ostrelan
{
	PythonInterpreterInterface::~PythonInterpreterInterface() = default;

	PythonPlugin::PythonPlugin(std::unique_ptr<PythonInterpreterInterface> interpreter)
		: m_interpreter(std::move(interpreter))
	{
	}

	// Defaulted here, where the interpreter interface is a complete type; the header only
	// forward-declares it, and std::unique_ptr needs the full type to delete it.
	PythonPlugin::~PythonPlugin() = default;

	bool PythonPlugin::isInterpreterRunning() const { return m_interpreter && m_interpreter->isRunning(); }

	PythonInterpreterInterface* PythonPlugin::interpreter() const { return m_interpreter.get(); }

	std::string PythonPlugin::author() const { return "Ostrelan"; }

	std::string PythonPlugin::description() const { return "Embedded Python interpreter with the module ostrelan"; }

	std::vector<std::string> PythonPlugin::dependencies() const { return {}; }

	PluginBase::Status PythonPlugin::init()
	{
		if (!m_interpreter || !m_interpreter->start())
			LOG_ERROR("Python.Plugin", "The Python interpreter could not be started");
		return Success;
	}
}
