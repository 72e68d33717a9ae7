#pragma once

#include "host/core/PluginBase.h"

#include <memory>

namespace Ostrelan
{
	class PythonInterpreterInterface;

	/// The host's Python plug-in: owns the embedded interpreter, starts it when initialised and stops
	/// it when destroyed. Other plug-ins find it in the plug-in manager's list by its type.
	class PythonPlugin : public PluginBase
	{
	public:
		explicit PythonPlugin(std::unique_ptr<PythonInterpreterInterface> interpreter);
		~PythonPlugin() override;

		bool isInterpreterRunning() const;
		/// The interpreter (never null while the plug-in lives).
		PythonInterpreterInterface* interpreter() const;

		static const char* id() { return "Ostrelan.Python"; }

		std::string author() const override;
		std::string description() const override;
		std::vector<std::string> dependencies() const override;

	protected:
		/// Starts the interpreter; a failure to start leaves the plug-in usable with a stopped interpreter,
		/// which its users see through isInterpreterRunning.
		Status init() override;

	private:
		std::unique_ptr<PythonInterpreterInterface> m_interpreter;
	};
}
