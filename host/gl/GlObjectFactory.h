#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Ostrelan
{
	class Data;
	class GlObject;

	/// Scene objects made by type name for data: a plug-in registers a creator for a type name; the host
	/// asks for the names that fit a list of data and makes one. Creators return null when the data do not fit.
	class GlObjectFactory
	{
	public:
		using Creator = std::function<std::unique_ptr<GlObject>(const std::vector<Data*>&)>;
		static GlObjectFactory& get();

		/// Registers (or replaces) the creator of a type name.
		void registerType(const std::string& typeName, Creator creator);
		bool unregisterType(const std::string& typeName);
		/// The registered names, sorted.
		std::vector<std::string> typeNames() const;
		/// A new object of the type for the data; null for an unknown name or data that do not fit.
		std::unique_ptr<GlObject> create(const std::string& typeName, const std::vector<Data*>& data) const;

	private:
		std::map<std::string, Creator> m_creators;
	};
}
