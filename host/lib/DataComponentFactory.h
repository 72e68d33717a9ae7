#pragma once

#include "host/lib/DataComponentBase.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Ostrelan
{
	/// The process-wide registry that re-creates data components by id (files, copies across processes).
	class DataComponentFactory
	{
	public:
		using Creator = std::function<std::unique_ptr<DataComponentBase>()>;

		static DataComponentFactory& get();

		/// Registers a creator under an id; a later registration of the same id replaces the creator
		/// (keeping its place in the list). An empty id or creator is refused (false).
		bool registerComponent(const std::string& id, Creator creator);
		/// Removes a registration; false when the id is unknown.
		bool unregisterComponent(const std::string& id);
		/// A new default component of the id, null for an unknown id.
		std::unique_ptr<DataComponentBase> create(const std::string& id) const;
		bool hasComponent(const std::string& id) const;
		/// The registered ids in registration order.
		std::vector<std::string> ids() const;

	private:
		DataComponentFactory() = default;

		mutable std::mutex m_mutex;
		std::vector<std::pair<std::string, Creator>> m_creators;
	};
}
