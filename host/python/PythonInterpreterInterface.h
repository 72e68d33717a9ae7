#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Ostrelan
{
	class Data;

	/// An embedded Python interpreter as the host's Python plug-in offers it. Every Python error raised
	/// while code runs reaches the caller as std::runtime_error carrying the interpreter's error text.
	class PythonInterpreterInterface
	{
	public:
		/// Host data objects bound to Python variables of the same names.
		using Variables = std::unordered_map<std::string, std::shared_ptr<Data>>;

		virtual ~PythonInterpreterInterface();

		/// Starts the interpreter; false when it cannot be started.
		virtual bool start() = 0;
		virtual bool isRunning() const = 0;

		/// Runs a script in the interpreter's global scope (definitions stay for later runs).
		virtual void runScript(const std::string& script) = 0;

		/// Runs code in a scope that sees the global definitions and has each variable bound by name.
		/// Returns the host data objects the variables hold after the run, in the table's order.
		virtual std::vector<std::shared_ptr<Data>> runWithVariables(const std::string& code, const Variables& variables) = 0;
	};
}
