#pragma once

#include "host/python/PythonInterpreterInterface.h"

namespace Ostrelan
{
	/// The process's CPython interpreter with the module "ostrelan" built in. Only one can run in a
	/// process; it holds the interpreter lock only while it runs code, so any thread may call it.
	class EmbeddedPythonInterpreter : public PythonInterpreterInterface
	{
	public:
		EmbeddedPythonInterpreter();
		/// Stops the interpreter when this object started it.
		~EmbeddedPythonInterpreter() override;

		bool start() override;
		bool isRunning() const override;
		void runScript(const std::string& script) override;
		std::vector<std::shared_ptr<Data>> runWithVariables(const std::string& code, const Variables& variables) override;

	private:
		bool m_started = false;
		void* m_savedThreadState = nullptr;
	};
}
