/*
 * Stores objects under unique ownership, lends them out as raw pointers and gives ownership away
 * through the extract methods. Extraction erases the slot, so later entries move down by one
 * index.
 */
#include "host/lib/OwningDataList.h"

#include "host/lib/SharedImageSet.h"

namespace Ostrelan
{
	void OwningDataList::add(std::unique_ptr<Data> data) { m_data.push_back(std::move(data)); }

	Data* OwningDataList::get(int i) const
	{
		if (i < 0 || i >= size())
			return nullptr;
		return m_data[size_t(i)].get();
	}

	std::vector<Data*> OwningDataList::all() const
	{
		std::vector<Data*> result;
		for (const auto& d : m_data)
			if (d)
				result.push_back(d.get());
		return result;
	}

	std::unique_ptr<SharedImageSet> OwningDataList::extractFirstImage(Data::Kind kind, Data::Modality modality)
	{
		for (auto it = m_data.begin(); it != m_data.end(); ++it)
		{
			auto* set = dynamic_cast<SharedImageSet*>(it->get());
			if (set && set->matches(kind, modality))
			{
				// Ownership is let go before the erase, which would otherwise delete the object
				// that set points to.
				it->release();
				m_data.erase(it);
				return std::unique_ptr<SharedImageSet>(set);
			}
		}
		return nullptr;
	}

	std::unique_ptr<Data> OwningDataList::extractFirst(Data::Kind kind)
	{
		for (auto it = m_data.begin(); it != m_data.end(); ++it)
		{
			// Empty slots are skipped, even for AnyKind.
			if (*it && (kind == Data::AnyKind || (*it)->kind() == kind))
			{
				std::unique_ptr<Data> d = std::move(*it);
				m_data.erase(it);
				return d;
			}
		}
		return nullptr;
	}
}
