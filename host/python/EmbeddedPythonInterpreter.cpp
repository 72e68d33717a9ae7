#include "host/python/EmbeddedPythonInterpreter.h"

#include "host/lib/Data.h"
#include "host/lib/SharedImageSet.h"

#include <pybind11/embed.h>

#include <stdexcept>

namespace py = pybind11;

namespace Ostrelan
{
	namespace
	{
		/// Runs f with the interpreter lock held; a Python error becomes std::runtime_error.
		template <class F>
		auto withPython(F&& f)
		{
			py::gil_scoped_acquire lock;
			try
			{
				return f();
			}
			catch (py::error_already_set& e)
			{
				throw std::runtime_error(e.what());
			}
		}

		/// The Python object of a host data object: its most derived bound type, so that an image set
		/// arrives as ostrelan.SharedImageSet.
		py::object toPython(const std::shared_ptr<Data>& data)
		{
			if (auto set = std::dynamic_pointer_cast<SharedImageSet>(data))
				return py::cast(set);
			return py::cast(data);
		}
	}

	EmbeddedPythonInterpreter::EmbeddedPythonInterpreter() = default;

	EmbeddedPythonInterpreter::~EmbeddedPythonInterpreter()
	{
		if (!m_started)
			return;
		PyEval_RestoreThread(static_cast<PyThreadState*>(m_savedThreadState));
		py::finalize_interpreter();
	}

	bool EmbeddedPythonInterpreter::start()
	{
		if (isRunning())
			return true;
		try
		{
			// No signal handlers: the host owns the process's signals.
			py::initialize_interpreter(false);
		}
		catch (const std::exception&)
		{
			return false;
		}
		m_started = true;
		// Release the lock taken by the start, so that every call acquires it on its own thread.
		m_savedThreadState = PyEval_SaveThread();
		return true;
	}

	bool EmbeddedPythonInterpreter::isRunning() const { return Py_IsInitialized() != 0; }

	void EmbeddedPythonInterpreter::runScript(const std::string& script)
	{
		if (!isRunning())
			throw std::runtime_error("Python interpreter not running");
		withPython([&] { py::exec(script, py::globals()); });
	}

	std::vector<std::shared_ptr<Data>> EmbeddedPythonInterpreter::runWithVariables(const std::string& code, const Variables& variables)
	{
		if (!isRunning())
			throw std::runtime_error("Python interpreter not running");
		return withPython([&] {
			py::dict scope = py::globals().attr("copy")();
			for (const auto& [name, data] : variables)
				scope[py::str(name)] = toPython(data);
			py::exec(code, scope);
			std::vector<std::shared_ptr<Data>> out;
			for (const auto& [name, data] : variables)
			{
				py::object value = scope[py::str(name)];
				if (py::isinstance<Data>(value))
					out.push_back(value.cast<std::shared_ptr<Data>>());
			}
			return out;
		});
	}
}
