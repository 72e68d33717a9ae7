/*
 * Keeps an object's parameter list and passes load, save and reset calls to the entries in
 * registration order. Registration ties three things together: the list entry, the connection at
 * the same index that forwards the parameter's change signal, and the parameter's back pointer.
 * Copies start with empty lists and are noted in a shared, mutex-guarded map, where copied
 * parameters can look up their new owner's source.
 */
#include "host/core/Configurable.h"

#include "host/core/Parameter.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace Ostrelan
{
	namespace
	{
		/// Objects built by copy or move, mapped to their source, for as long as they live: the
		/// parameters copied along with them find their new owner here (ParameterBase::setParentFromCopy).
		struct CopyRegistry
		{
			std::mutex mutex;
			// The key is the copy, the value its source. Destroying the source leaves this entry
			// in place, so the value is good for comparing addresses, not for dereferencing.
			std::unordered_map<const void*, const void*> sources;
		};

		CopyRegistry& copyRegistry()
		{
			static CopyRegistry registry;
			return registry;
		}

		void rememberCopy(const Configurable* copy, const Configurable* source)
		{
			auto& registry = copyRegistry();
			std::lock_guard<std::mutex> lock(registry.mutex);
			registry.sources[copy] = source;
		}
	}

	Configurable::Configurable(const Configurable& other)
	{
		rememberCopy(this, &other);
	}

	Configurable::Configurable(Configurable&& other)
	{
		rememberCopy(this, &other);
	}

	Configurable& Configurable::operator=(const Configurable&)
	{
		return *this;
	}

	Configurable& Configurable::operator=(Configurable&&)
	{
		return *this;
	}

	Configurable::~Configurable()
	{
		{
			auto& registry = copyRegistry();
			std::lock_guard<std::mutex> lock(registry.mutex);
			// Otherwise a later object at the same address could pass for a copy.
			registry.sources.erase(this);
		}
		// The connected lambdas capture this, so they must not outlive the object.
		for (auto& connection : m_connections)
			connection->disconnect();
		for (ParameterBase* parameter : m_parameters)
			parameter->m_parent = nullptr;
	}

	const Configurable* Configurable::copySource(const Configurable* candidate)
	{
		auto& registry = copyRegistry();
		std::lock_guard<std::mutex> lock(registry.mutex);
		auto it = registry.sources.find(candidate);
		return it == registry.sources.end() ? nullptr : static_cast<const Configurable*>(it->second);
	}

	void Configurable::configure(const Properties* properties)
	{
		if (!properties)
			return;
		// By index: a parameter's change may register or unregister parameters.
		for (size_t i = 0; i < m_parameters.size(); ++i)
			m_parameters[i]->configure(properties);
	}

	void Configurable::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		for (size_t i = 0; i < m_parameters.size(); ++i)
			m_parameters[i]->configuration(properties);
	}

	void Configurable::configureDefaults()
	{
		for (size_t i = 0; i < m_parameters.size(); ++i)
			m_parameters[i]->resetToDefault();
	}

	void Configurable::registerParameter(ParameterBase* parameter)
	{
		if (!parameter || parameter->m_parent == this)
			return;
		// Leaving the old owner first also drops its connection, so a change no longer signals
		// there.
		if (parameter->m_parent)
			parameter->m_parent->unregisterParameter(parameter);
		m_parameters.push_back(parameter);
		m_connections.push_back(parameter->signalValueChanged.connect(nullptr, [this] { signalParametersChanged.emitSignal(); }));
		parameter->m_parent = this;
	}

	void Configurable::unregisterParameter(ParameterBase* parameter)
	{
		auto it = std::find(m_parameters.begin(), m_parameters.end(), parameter);
		if (it == m_parameters.end())
			return;
		// Both vectors must lose the same position: removing the second of three parameters erases
		// index 1 in each.
		const auto index = it - m_parameters.begin();
		m_connections[index]->disconnect();
		m_connections.erase(m_connections.begin() + index);
		m_parameters.erase(it);
		parameter->m_parent = nullptr;
	}
}
