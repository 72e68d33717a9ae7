#include "host/lib/TransformationStashDataComponent.h"

#include "host/lib/Data.h"
#include "host/lib/DataComponentList.h"

namespace Ostrelan
{
	const TransformationStashDataComponent::Matrices* TransformationStashDataComponent::find(const std::string& name) const
	{
		for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it)
			if (it->first == name)
				return &it->second;
		return nullptr;
	}

	int TransformationStashDataComponent::count(const std::string& name) const
	{
		int n = 0;
		for (const Entry& e : m_entries)
			n += e.first == name;
		return n;
	}

	TransformationStashDataComponent& TransformationStashDataComponent::of(Data& data)
	{
		return *data.components().getOrCreate<TransformationStashDataComponent>();
	}
}
