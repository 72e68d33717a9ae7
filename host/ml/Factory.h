#pragma once

#include "host/core/Log.h"
#include "host/core/Properties.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Ostrelan::ML
{
	class Operation;

	namespace detail
	{
		/// Makes objects of one registered class.
		template <typename Base, typename Arg>
		class Creator
		{
		public:
			virtual ~Creator() = default;
			virtual std::unique_ptr<Base> create(Arg argument) = 0;
		};

		template <typename T, typename Base, typename Arg>
		class CreatorImpl : public Creator<Base, Arg>
		{
		public:
			explicit CreatorImpl(std::function<std::unique_ptr<T>(Arg)> function)
				: m_function(std::move(function))
			{
			}

			std::unique_ptr<Base> create(Arg argument) override
			{
				Arg copy(argument);
				return std::unique_ptr<Base>(m_function(std::move(copy)));
			}

		private:
			std::function<std::unique_ptr<T>(Arg)> m_function;
		};
	}

	/// Creates objects by registered name (names are case-sensitive).
	///
	/// Registering a name twice keeps the first creator and warns "Skipping type registration: '<name>'
	/// is already registered", or, with re-registration allowed, replaces it and warns
	/// "Re-registration: '<name>' is already registered" (level 3, "ML.Factory"). With verbose
	/// registration every registration that takes effect is logged as "Registering type: <name>"
	/// (level 2, "ML.Factory"). Registration takes no lock: register from one thread, at start-up.
	template <typename Base, typename Arg>
	class Factory
	{
	public:
		template <typename T>
		void registerType(const std::string& name, std::function<std::unique_ptr<T>(Arg)> create)
		{
			if (!create)
				return;
			auto it = m_entries.find(name);
			if (it != m_entries.end())
			{
				if (!m_allowReregistration)
				{
					LOG_WARN("ML.Factory", "Skipping type registration: '" << name << "' is already registered");
					return;
				}
				LOG_WARN("ML.Factory", "Re-registration: '" << name << "' is already registered");
				it->second.reset();
			}
			if (m_verboseRegistration)
				LOG_INFO("ML.Factory", "Registering type: " << name);
			m_entries[name] = std::make_unique<detail::CreatorImpl<T, Base, Arg>>(std::move(create));
		}

		/// A new object of the class registered under the name; null when the name is unknown or the
		/// creator yields nothing. Exceptions of the creator pass to the caller.
		std::unique_ptr<Base> create(const std::string& name, Arg argument = Arg()) const
		{
			auto it = m_entries.find(name);
			if (it == m_entries.end())
			{
				LOG_WARN("ML.Factory", "Unknown type: '" << name << "'");
				return nullptr;
			}
			return it->second->create(std::move(argument));
		}

		bool contains(const std::string& name) const { return m_entries.count(name) > 0; }
		/// The registered names in alphabetical order.
		std::vector<std::string> names() const
		{
			std::vector<std::string> result;
			result.reserve(m_entries.size());
			for (const auto& entry : m_entries)
				result.push_back(entry.first);
			std::sort(result.begin(), result.end());
			return result;
		}

		bool allowReregistration() const { return m_allowReregistration; }
		void setAllowReregistration(bool allow) { m_allowReregistration = allow; }
		bool verboseRegistration() const { return m_verboseRegistration; }
		void setVerboseRegistration(bool verbose) { m_verboseRegistration = verbose; }

	private:
		std::unordered_map<std::string, std::unique_ptr<detail::Creator<Base, Arg>>> m_entries;
		bool m_allowReregistration = false;
		bool m_verboseRegistration = false;
	};

	using OperationFactory = Factory<Operation, std::optional<const Properties>>;

	/// The process-wide operation factory; never null.
	OperationFactory* getCppOperationFactory();
}
