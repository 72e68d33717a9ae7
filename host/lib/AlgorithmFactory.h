#pragma once

#include "host/core/Log.h"
#include "host/core/NotCopyable.h"
#include "host/core/Properties.h"
#include "host/lib/Algorithm.h"
#include "host/lib/DataList.h"
#include "host/lib/FactoryBase.h"
#include "host/lib/IoAlgorithm.h"

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <vector>

namespace Ostrelan
{
	/// A catalogue of algorithms: one descriptor per entry, in registration order, each with a creator
	/// and a compatibility test.
	class AlgorithmFactory : public FactoryBase, public Utils::NotCopyable
	{
	public:
		struct Descriptor
		{
			/// The full id: prefix + "." + the registered id (the registered id alone without prefix).
			std::string id;
			/// The menu path, pieces separated by ";"; the last piece is the display name.
			std::string name;
			int flags = 0;
			/// Whether the algorithm is an IoAlgorithm.
			bool io = false;
			/// Makes the algorithm on the data; empty when they do not fit or creation failed.
			std::function<std::unique_ptr<Algorithm>(const DataList&)> create;
			/// Whether the data fit; creates nothing.
			std::function<bool(const DataList&)> test;
		};

		/// prefix is put before every registered id; listed tells whether the entries are offered in
		/// the host's menus.
		explicit AlgorithmFactory(std::string prefix = "", bool listed = true);
		~AlgorithmFactory() override = default;

		const std::string& prefix() const { return m_prefix; }
		bool isListed() const { return m_listed; }

		/// Registers class T (which offers static createCompatible(const DataList&, Algorithm**)) under
		/// prefix + "." + id. A duplicate id logs "Algorithm already registered: " + the full id (level 3,
		/// "AlgorithmFactory") and keeps the first entry. The creator calls createCompatible (an exception
		/// derived from std::exception is logged as "Cannot create algorithm " + name + ": " + what(), level
		/// 4, and gives no algorithm), records the factory information, lets an IoAlgorithm take the
		/// global IO settings and applies the preset.
		template <typename T>
		void registerAlgorithm(std::string id, std::string name, int flags = 0, std::optional<Properties> preset = std::nullopt)
		{
			registerAlgorithmWith<T>(
				std::move(id), std::move(name), flags, std::move(preset),
				[](const DataList& data) { return T::createCompatible(data, nullptr); },
				[](const DataList& data) {
					Algorithm* created = nullptr;
					T::createCompatible(data, &created);
					return created;
				});
		}

		/// All descriptors in registration order.
		const std::vector<Descriptor>& algorithmDescriptors() const { return m_descriptors; }
		/// The descriptors of IO algorithms, in registration order.
		std::vector<const Descriptor*> ioAlgorithmDescriptors() const;
		/// The descriptor of the id (with addPrefix, the prefix is put before it first), or null.
		const Descriptor* algorithmDescriptor(const std::string& id, bool addPrefix = false) const;
		/// The non-IO descriptors whose test accepts the data, in registration order.
		std::vector<const Descriptor*> compatibleDescriptors(const DataList& data) const;
		/// The IO descriptors whose test accepts the data.
		std::vector<const Descriptor*> compatibleIoDescriptors(const DataList& data) const;
		/// The IO descriptors whose algorithm, made on an empty list, can load the location.
		std::vector<const Descriptor*> compatibleIoDescriptors(const std::string& location) const;

		/// The algorithm of the entry id made on the data; empty for an unknown id or unfitting data.
		std::unique_ptr<Algorithm> instantiateAlgorithm(const std::string& id, const DataList& data) const;
		/// As instantiateAlgorithm, for IO entries only.
		std::unique_ptr<IoAlgorithm> instantiateIoAlgorithm(const std::string& id, const DataList& data) const;

		/// The full id registered for class T, empty when T is not registered.
		template <typename T>
		std::string algorithmId() const
		{
			auto it = m_typeIds.find(std::type_index(typeid(T)));
			return it == m_typeIds.end() ? std::string() : it->second;
		}

	protected:
		/// The general registration, for entries with their own compatibility test and creation: make
		/// returns a new algorithm or null and may throw; the rest follows registerAlgorithm.
		template <typename T>
		void registerAlgorithmWith(std::string id, std::string name, int flags, std::optional<Properties> preset,
								   std::function<bool(const DataList&)> test, std::function<Algorithm*(const DataList&)> make)
		{
			const std::string fullId = m_prefix.empty() ? id : m_prefix + "." + id;
			if (algorithmDescriptor(fullId))
			{
				LOG_WARN("AlgorithmFactory", "Algorithm already registered: " << fullId);
				return;
			}
			Descriptor d;
			d.id = fullId;
			d.name = name;
			d.flags = flags;
			d.io = std::is_base_of_v<IoAlgorithm, T>;
			d.test = std::move(test);
			d.create = [fullId, name, preset = std::move(preset), make = std::move(make)](const DataList& data) {
				return createGuarded(fullId, name, preset, make, data);
			};
			m_descriptors.push_back(std::move(d));
			m_typeIds[std::type_index(typeid(T))] = fullId;
		}

	private:
		static std::unique_ptr<Algorithm> createGuarded(const std::string& fullId, const std::string& name,
														const std::optional<Properties>& preset,
														const std::function<Algorithm*(const DataList&)>& make,
														const DataList& data);

		std::string m_prefix;
		bool m_listed = true;
		std::vector<Descriptor> m_descriptors;
		std::map<std::type_index, std::string> m_typeIds;
	};
}
