/*
 * Keeps data pointers in order, each with a flag that says whether the list must delete it.
 * Borrowed entries come in through the constructor and owned ones through add(); release() and
 * takeOwned() are the places where the flag decides what happens. The typed getters filter the
 * same entries by dynamic_cast and hand out plain pointers, so ownership stays where it was.
 */
#include "host/lib/DataList.h"

#include "host/lib/Mesh.h"
#include "host/lib/PointCloud.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan
{
	DataList::DataList(const std::vector<Data*>& data)
	{
		for (Data* d : data)
			if (d)
				m_entries.push_back({d, false});
	}

	DataList::~DataList() { release(); }

	DataList::DataList(DataList&& other) noexcept
		: m_entries(std::move(other.m_entries))
	{
		// The source must end up empty, or its destructor would delete the objects that now belong
		// here.
		other.m_entries.clear();
	}

	DataList& DataList::operator=(DataList&& other) noexcept
	{
		if (this != &other)
		{
			// The objects owned so far are deleted first, since overwriting the entries would lose
			// the last pointers to them.
			release();
			m_entries = std::move(other.m_entries);
			other.m_entries.clear();
		}
		return *this;
	}

	void DataList::release()
	{
		for (auto& e : m_entries)
			if (e.owned)
				delete e.data;
		m_entries.clear();
	}

	// An index outside the list gives null instead of an error.
	Data* DataList::get(int i) const
	{
		if (i < 0 || i >= size())
			return nullptr;
		return m_entries[size_t(i)].data;
	}

	std::vector<Data*> DataList::all() const
	{
		std::vector<Data*> result;
		for (const auto& e : m_entries)
			result.push_back(e.data);
		return result;
	}

	// The list must become the only owner: an object added twice would be deleted twice by
	// release().
	void DataList::add(Data* data)
	{
		if (data)
			m_entries.push_back({data, true});
	}

	// With A owned, B borrowed and C owned, the caller gets A and C and the list keeps B. The
	// entries handed over leave the list, so release() can't delete them again.
	std::vector<std::unique_ptr<Data>> DataList::takeOwned()
	{
		std::vector<std::unique_ptr<Data>> owned;
		std::vector<Entry> borrowed;
		for (const Entry& e : m_entries)
			if (e.owned)
				owned.emplace_back(e.data);
			else
				borrowed.push_back(e);
		m_entries = std::move(borrowed);
		return owned;
	}

	// The cast can be tested without a null check on the entry because the constructor and add()
	// let no null in.
	SharedImageSet* DataList::getImage(Data::Kind kind, Data::Modality modality) const
	{
		for (const auto& e : m_entries)
			if (auto* set = dynamic_cast<SharedImageSet*>(e.data); set && set->matches(kind, modality))
				return set;
		return nullptr;
	}

	std::vector<SharedImageSet*> DataList::getImages(Data::Kind kind, Data::Modality modality) const
	{
		std::vector<SharedImageSet*> result;
		for (const auto& e : m_entries)
			if (auto* set = dynamic_cast<SharedImageSet*>(e.data); set && set->matches(kind, modality))
				result.push_back(set);
		return result;
	}

	std::vector<Mesh*> DataList::getSurfaces() const
	{
		std::vector<Mesh*> result;
		for (const auto& e : m_entries)
			if (auto* mesh = dynamic_cast<Mesh*>(e.data))
				result.push_back(mesh);
		return result;
	}

	std::vector<PointCloud*> DataList::getPointClouds() const
	{
		std::vector<PointCloud*> result;
		for (const auto& e : m_entries)
			if (auto* cloud = dynamic_cast<PointCloud*>(e.data))
				result.push_back(cloud);
		return result;
	}
}
