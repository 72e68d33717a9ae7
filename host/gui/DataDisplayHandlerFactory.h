#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Ostrelan
{
	class DataDisplayHandler;

	/// The registered handler creators by name. A display makes one handler of each registered creator.
	class DataDisplayHandlerFactory
	{
	public:
		using Creator = std::function<std::unique_ptr<DataDisplayHandler>()>;
		static DataDisplayHandlerFactory& get();

		/// Registers (or replaces) the creator under the name; false for an empty name or no creator.
		bool registerHandler(const std::string& name, Creator creator);
		bool unregisterHandler(const std::string& name);
		std::vector<std::string> names() const;
		/// A new handler of the name; null when none is registered.
		std::unique_ptr<DataDisplayHandler> create(const std::string& name) const;

	private:
		std::map<std::string, Creator> m_creators;
	};
}
