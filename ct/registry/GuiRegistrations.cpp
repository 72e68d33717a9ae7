/*
 * Keeps a mutex-guarded, ordered list of named functions and one maker of controller factories,
 * both in a single process-wide object. Entry objects fill the list and empty it again through
 * their constructors and destructors. Running the list or making a factory copies the shared state
 * under the lock and calls out only after releasing it.
 */
#include "ct/registry/GuiRegistrations.h"

#include "host/lib/AlgorithmControllerFactory.h"

#include <algorithm>

namespace Ostrelan::CT
{
	// Built on first use, so a static Entry in another source can register during static
	// initialisation; being complete before that Entry is, it also outlives it.
	GuiRegistrations& GuiRegistrations::instance()
	{
		static GuiRegistrations registrations;
		return registrations;
	}

	void GuiRegistrations::add(const std::string& name, Registration registration)
	{
		std::lock_guard lock(m_mutex);
		auto it = std::find_if(m_registrations.begin(), m_registrations.end(), [&](const auto& r) { return r.first == name; });
		// Replacing keeps the position: adding a, b, then a again still runs a before b.
		if (it != m_registrations.end())
			it->second = std::move(registration);
		else
			m_registrations.emplace_back(name, std::move(registration));
	}

	bool GuiRegistrations::remove(const std::string& name)
	{
		std::lock_guard lock(m_mutex);
		auto it = std::find_if(m_registrations.begin(), m_registrations.end(), [&](const auto& r) { return r.first == name; });
		if (it == m_registrations.end())
			return false;
		m_registrations.erase(it);
		return true;
	}

	std::vector<std::string> GuiRegistrations::names() const
	{
		std::lock_guard lock(m_mutex);
		std::vector<std::string> names;
		for (const auto& r : m_registrations)
			names.push_back(r.first);
		return names;
	}

	void GuiRegistrations::run() const
	{
		// A copy, so that a registration may itself add or remove entries without deadlocking.
		std::vector<std::pair<std::string, Registration>> registrations;
		{
			std::lock_guard lock(m_mutex);
			registrations = m_registrations;
		}
		// Changes made by a running function show only in the next run. Empty functions are
		// skipped because calling one throws.
		for (const auto& r : registrations)
			if (r.second)
				r.second();
	}

	void GuiRegistrations::setControllerFactory(ControllerFactoryMaker maker)
	{
		std::lock_guard lock(m_mutex);
		m_controllers = std::move(maker);
	}

	std::unique_ptr<AlgorithmControllerFactory> GuiRegistrations::makeControllerFactory() const
	{
		ControllerFactoryMaker maker;
		{
			std::lock_guard lock(m_mutex);
			maker = m_controllers;
		}
		return maker ? maker() : nullptr;
	}

	GuiRegistrations::Entry::Entry(std::string name, Registration registration)
		: m_name(std::move(name))
	{
		// Uses the member because the parameter has already been moved from.
		GuiRegistrations::instance().add(m_name, std::move(registration));
	}

	// Removal goes by name alone, so live entries need distinct names.
	GuiRegistrations::Entry::~Entry() { GuiRegistrations::instance().remove(m_name); }

	GuiRegistrations::ControllerFactoryEntry::ControllerFactoryEntry(ControllerFactoryMaker maker)
	{
		GuiRegistrations::instance().setControllerFactory(std::move(maker));
	}

	GuiRegistrations::ControllerFactoryEntry::~ControllerFactoryEntry() { GuiRegistrations::instance().setControllerFactory({}); }
}
