/*
 * Keeps a group's items as pairs of pointer and usage code, in the order they were added, beside a
 * properties tree that is never null.
 */
#include "host/file/OstrelanFileGroup.h"

#include "host/core/Properties.h"

namespace Ostrelan
{
	OstrelanFileGroup::OstrelanFileGroup(uint32_t id)
		: m_id(id)
		, m_properties(std::make_unique<Properties>())
	{
	}

	OstrelanFileGroup::~OstrelanFileGroup() = default;

	void OstrelanFileGroup::addData(const Data* data, int usage)
	{
		// Items are only read through data(); the file never writes through them.
		m_items.emplace_back(const_cast<Data*>(data), usage);
	}

	std::vector<Data*> OstrelanFileGroup::data() const
	{
		std::vector<Data*> result;
		for (const auto& item : m_items)
			result.push_back(item.first);
		return result;
	}

	int OstrelanFileGroup::usage(const Data* data) const
	{
		// The first match decides: an object added with 1 and again with 4 reports 1.
		for (const auto& item : m_items)
			if (item.first == data)
				return item.second;
		return 0;
	}

	void OstrelanFileGroup::setProperties(std::unique_ptr<Properties> properties)
	{
		// Null becomes an empty tree, because properties() dereferences the pointer unchecked.
		m_properties = properties ? std::move(properties) : std::make_unique<Properties>();
	}
}
