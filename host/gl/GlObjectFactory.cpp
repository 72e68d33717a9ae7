/*
 * Keeps one map from type name to creator, with every entry in the two-list form, so that both
 * create() overloads share a single lookup and call.
 */
#include "host/gl/GlObjectFactory.h"

#include "host/gl/GlObject.h"

namespace Ostrelan
{
	GlObjectFactory& GlObjectFactory::get()
	{
		// Built on first use, so code that registers during static initialisation finds it ready.
		static GlObjectFactory factory;
		return factory;
	}

	void GlObjectFactory::registerType(const std::string& typeName, Creator creator)
	{
		// Wrapping an empty function would yield a callable one that throws when invoked. The null
		// entry makes create() return null instead, though typeNames() still lists the name.
		if (!creator)
		{
			m_creators[typeName] = nullptr;
			return;
		}
		m_creators[typeName] = [creator = std::move(creator)](const std::vector<Data*>& data,
								   const std::vector<GlObject*>&) { return creator(data); };
	}

	void GlObjectFactory::registerType(const std::string& typeName, ObjectCreator creator)
	{
		m_creators[typeName] = std::move(creator);
	}

	bool GlObjectFactory::unregisterType(const std::string& typeName) { return m_creators.erase(typeName) > 0; }

	std::vector<std::string> GlObjectFactory::typeNames() const
	{
		std::vector<std::string> names;
		for (const auto& entry : m_creators)
			names.push_back(entry.first);
		return names;
	}

	std::unique_ptr<GlObject> GlObjectFactory::create(const std::string& typeName, const std::vector<Data*>& data) const
	{
		return create(typeName, data, {});
	}

	std::unique_ptr<GlObject> GlObjectFactory::create(const std::string& typeName, const std::vector<Data*>& data,
		const std::vector<GlObject*>& objects) const
	{
		const auto it = m_creators.find(typeName);
		if (it == m_creators.end() || !it->second)
			return nullptr;
		return it->second(data, objects);
	}
}
