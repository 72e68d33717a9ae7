#pragma once

#include "ct/registry/FactoryListingOrder.h"
#include "host/core/Log.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Ostrelan::CT
{
	namespace detail
	{
		/// How `create` receives an argument: references as they are, values (an operator handed over,
		/// an optional image set) as rvalue references, so that a handed-over value can be moved on.
		template <typename A>
		using FactoryCreateArg = std::conditional_t<std::is_reference_v<A>, A, A&&>;

		/// How compatibility tests receive an argument: references as they are, values by constant
		/// reference, because a test only looks at them.
		template <typename A>
		using FactoryTestArg = std::conditional_t<std::is_reference_v<A>, A, const A&>;

		/// Knows how to make one registered kind of Base and whether the kind fits given arguments.
		template <typename Base, typename... Args>
		class Creator
		{
		public:
			Creator() = default;
			Creator(const Creator&) = delete;
			Creator& operator=(const Creator&) = delete;
			virtual ~Creator() = default;

			virtual std::unique_ptr<Base> create(FactoryCreateArg<Args>... args) const = 0;
			virtual bool isCompatible(FactoryTestArg<Args>... args) const = 0;
		};

		/// The creator of the kind T: a create function and an optional compatibility test.
		template <typename T, typename Base, typename... Args>
		class CreatorImpl : public Creator<Base, Args...>
		{
		public:
			using CreateFunction = std::function<std::unique_ptr<T>(Args...)>;
			using CompatibilityTest = std::function<bool(FactoryTestArg<Args>...)>;

			CreatorImpl(CreateFunction create, CompatibilityTest isCompatible)
				: m_create(std::move(create))
				, m_isCompatible(std::move(isCompatible))
			{
			}

			std::unique_ptr<Base> create(FactoryCreateArg<Args>... args) const override
			{
				// A value argument (the operator of a problem) is moved into the create function's
				// parameter here, so the caller's handle is empty afterwards whether or not the
				// function keeps it.
				return m_create(std::forward<FactoryCreateArg<Args>>(args)...);
			}

			bool isCompatible(FactoryTestArg<Args>... args) const override
			{
				return !m_isCompatible || m_isCompatible(args...);
			}

		private:
			CreateFunction m_create;
			CompatibilityTest m_isCompatible;
		};
	}

	/// Process-wide registry of the kinds of one family (Base) that are made by id from the same
	/// constructor arguments. Entries are only ever added; the first registration of an id wins.
	/// Nothing here throws on its own: unknown ids are logged under "CT.Factory" and yield nothing.
	template <typename Base, typename... Args>
	class Factory
	{
	public:
		template <typename T>
		using CreateFunction = typename detail::CreatorImpl<T, Base, Args...>::CreateFunction;
		using CompatibilityTest = std::function<bool(detail::FactoryTestArg<Args>...)>;

		Factory() = default;
		Factory(const Factory&) = delete;
		Factory& operator=(const Factory&) = delete;
		virtual ~Factory() = default;

		/// Registers the kind T under id. An empty compatibility test accepts every argument.
		template <typename T>
		void registerType(const std::string& id, CreateFunction<T> create, CompatibilityTest isCompatible = {});

		/// A new object of the kind registered under id; the compatibility test is not consulted.
		virtual std::unique_ptr<Base> create(const std::string& id, detail::FactoryCreateArg<Args>... args) const;
		virtual bool isCompatible(const std::string& id, detail::FactoryTestArg<Args>... args) const;
		/// Every registered id, in the family's listing order.
		virtual std::vector<std::string> availableTypes() const;
		/// The ids whose compatibility test accepts the arguments, in the family's listing order.
		virtual std::vector<std::string> compatibleTypes(detail::FactoryTestArg<Args>... args) const;
		virtual bool hasType(const std::string& id) const;

	private:
		struct Entry
		{
			std::unique_ptr<detail::Creator<Base, Args...>> creator;
			size_t registration = 0; ///< position among the registrations, for ids without a fixed place
		};
		using Map = std::unordered_map<std::string, Entry>;

		const detail::Creator<Base, Args...>* find(const std::string& id) const;
		/// The entries in listing order.
		std::vector<typename Map::const_pointer> listing() const;

		Map m_creators;
		size_t m_registrations = 0;
	};

	template <typename Base, typename... Args>
	template <typename T>
	void Factory<Base, Args...>::registerType(const std::string& id, CreateFunction<T> create, CompatibilityTest isCompatible)
	{
		static_assert(std::is_convertible_v<T*, Base*>, "a registered kind must derive from the registry's base");
		if (m_creators.count(id))
		{
			LOG_WARN("CT.Factory", "Skipping type registration: '" << id << "' is already registered");
			return;
		}
		if (!create)
		{
			// An entry that cannot make anything would only turn later lookups into failures.
			LOG_ERROR("CT.Factory", "Skipping type registration: '" << id << "' has no create function");
			return;
		}
		Entry entry;
		entry.creator = std::make_unique<detail::CreatorImpl<T, Base, Args...>>(std::move(create), std::move(isCompatible));
		entry.registration = m_registrations++;
		m_creators.emplace(id, std::move(entry));
	}

	template <typename Base, typename... Args>
	const detail::Creator<Base, Args...>* Factory<Base, Args...>::find(const std::string& id) const
	{
		auto it = m_creators.find(id);
		if (it == m_creators.end())
		{
			LOG_ERROR("CT.Factory", id << " is not a registered type.");
			return nullptr;
		}
		return it->second.creator.get();
	}

	template <typename Base, typename... Args>
	std::unique_ptr<Base> Factory<Base, Args...>::create(const std::string& id, detail::FactoryCreateArg<Args>... args) const
	{
		const auto* creator = find(id);
		if (!creator)
			return nullptr;
		return creator->create(std::forward<detail::FactoryCreateArg<Args>>(args)...);
	}

	template <typename Base, typename... Args>
	bool Factory<Base, Args...>::isCompatible(const std::string& id, detail::FactoryTestArg<Args>... args) const
	{
		const auto* creator = find(id);
		return creator && creator->isCompatible(args...);
	}

	template <typename Base, typename... Args>
	std::vector<typename Factory<Base, Args...>::Map::const_pointer> Factory<Base, Args...>::listing() const
	{
		const std::vector<std::string>& fixed = FactoryListingOrder<Base>::ids();
		auto rank = [&fixed](const std::string& id) {
			return static_cast<size_t>(std::find(fixed.begin(), fixed.end(), id) - fixed.begin());
		};
		std::vector<typename Map::const_pointer> entries;
		entries.reserve(m_creators.size());
		for (const auto& e : m_creators)
			entries.push_back(&e);
		std::sort(entries.begin(), entries.end(), [&rank](auto a, auto b) {
			return std::pair(rank(a->first), a->second.registration) < std::pair(rank(b->first), b->second.registration);
		});
		return entries;
	}

	template <typename Base, typename... Args>
	std::vector<std::string> Factory<Base, Args...>::availableTypes() const
	{
		std::vector<std::string> ids;
		for (auto e : listing())
			ids.push_back(e->first);
		return ids;
	}

	template <typename Base, typename... Args>
	std::vector<std::string> Factory<Base, Args...>::compatibleTypes(detail::FactoryTestArg<Args>... args) const
	{
		std::vector<std::string> ids;
		for (auto e : listing())
			if (e->second.creator->isCompatible(args...))
				ids.push_back(e->first);
		return ids;
	}

	template <typename Base, typename... Args>
	bool Factory<Base, Args...>::hasType(const std::string& id) const
	{
		return m_creators.count(id) > 0;
	}
}
