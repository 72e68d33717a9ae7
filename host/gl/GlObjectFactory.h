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
	/// Objects that wrap other scene objects (drawing them another way) take those objects as a second list;
	/// the new object borrows them.
	class GlObjectFactory
	{
	public:
		using Creator = std::function<std::unique_ptr<GlObject>(const std::vector<Data*>&)>;
		using ObjectCreator =
			std::function<std::unique_ptr<GlObject>(const std::vector<Data*>&, const std::vector<GlObject*>&)>;
		static GlObjectFactory& get();

		/// Registers (or replaces) the creator of a type name.
		void registerType(const std::string& typeName, Creator creator);
		/// Registers (or replaces) the creator of a type name that also takes scene objects.
		void registerType(const std::string& typeName, ObjectCreator creator);
		bool unregisterType(const std::string& typeName);
		/// The registered names, sorted.
		std::vector<std::string> typeNames() const;
		/// A new object of the type for the data; null for an unknown name or data that do not fit.
		std::unique_ptr<GlObject> create(const std::string& typeName, const std::vector<Data*>& data) const;
		/// The same with scene objects for the new object to borrow (creators of data alone ignore them).
		std::unique_ptr<GlObject> create(const std::string& typeName, const std::vector<Data*>& data,
			const std::vector<GlObject*>& objects) const;

	private:
		std::map<std::string, ObjectCreator> m_creators;
	};
}
