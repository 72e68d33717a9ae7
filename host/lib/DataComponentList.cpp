/*
 * Manages owned components so that adding or assigning one of a kind already present updates that
 * object instead of replacing it. sameKind decides what counts as the same for addBase and assign,
 * while adopt passes the owner to components that want a parent. Changes to the list's membership
 * end in signalComponentsChanged, emitted once the list is in its new state.
 */
#include "host/lib/DataComponentList.h"

#include "host/lib/DataComponentWithParentInterface.h"

#include <algorithm>
#include <string>

namespace Ostrelan
{
	namespace
	{
		// Components defined on the Python side share one C++ type; they are told apart by id.
		bool isPythonComponent(const DataComponentBase& c)
		{
			// typeid names differ between compilers, so this searches for the class name inside
			// the text instead of comparing the whole.
			return std::string(typeid(c).name()).find("PyDataComponent") != std::string::npos;
		}

		bool sameKind(const DataComponentBase& a, const DataComponentBase& b)
		{
			// typeid of a reference to a polymorphic object gives its dynamic type, so a derived
			// class is a different kind from its base.
			if (typeid(a) != typeid(b))
				return false;
			return !isPythonComponent(a) || a.id() == b.id();
		}
	}

	DataComponentList::DataComponentList(const Data* owner)
		: m_owner(owner)
	{
	}

	DataComponentList::DataComponentList(const DataComponentList& other)
	{
		for (const auto& c : other.m_components)
			m_components.push_back(c->clone());
	}

	DataComponentList& DataComponentList::operator=(const DataComponentList& other)
	{
		assign(other);
		return *this;
	}

	DataComponentList::~DataComponentList() = default;

	void DataComponentList::setOwner(const Data* owner)
	{
		m_owner = owner;
		// Components already in the list need the new parent too, since adopt otherwise runs only
		// when one joins.
		for (auto& c : m_components)
			adopt(*c);
	}

	DataComponentBase* DataComponentList::at(int i) const
	{
		if (i < 0 || i >= size())
			return nullptr;
		return m_components[size_t(i)].get();
	}

	std::vector<DataComponentBase*> DataComponentList::all() const
	{
		std::vector<DataComponentBase*> result;
		for (const auto& c : m_components)
			result.push_back(c.get());
		return result;
	}

	DataComponentBase* DataComponentList::find(const std::type_info& type) const
	{
		for (const auto& c : m_components)
		{
			const DataComponentBase& component = *c;
			// The exact match is what makes the static_cast in get<T>() valid; a component derived
			// from T is not found.
			if (typeid(component) == type)
				return c.get();
		}
		return nullptr;
	}

	void DataComponentList::adopt(DataComponentBase& component) const
	{
		// A list that belongs to no data object (components collected while a file is read) has no
		// parent to hand over; the component gets one when it joins an owned list.
		if (!m_owner)
			return;
		if (auto* p = dynamic_cast<DataComponentWithParentInterface*>(&component))
			p->setParentData(m_owner);
	}

	DataComponentBase* DataComponentList::addBase(std::unique_ptr<DataComponentBase> component)
	{
		if (!component)
			return nullptr;
		for (auto& c : m_components)
		{
			if (sameKind(*c, *component))
			{
				// Only content moves over: the passed component is destroyed on return, so callers
				// must go on with the returned pointer. The list itself does not signal here.
				c->assign(*component);
				return c.get();
			}
		}
		// The parent is set before the signal, so receivers see a component that already knows its
		// data object.
		adopt(*component);
		m_components.push_back(std::move(component));
		DataComponentBase* added = m_components.back().get();
		signalComponentsChanged.emitSignal();
		return added;
	}

	void DataComponentList::assign(const DataComponentList& other)
	{
		if (&other == this)
			return;
		// The result follows the order of other. Assigning [B, C] to [A, B] keeps this list's own
		// B object with new content, clones C and drops A.
		std::vector<std::unique_ptr<DataComponentBase>> result;
		for (const auto& theirs : other.m_components)
		{
			// Entries already moved into result are null here, hence the check of c before it is
			// dereferenced.
			auto mine = std::find_if(m_components.begin(), m_components.end(),
									 [&](const auto& c) { return c && sameKind(*c, *theirs); });
			if (mine != m_components.end())
			{
				(*mine)->assign(*theirs);
				// Moving the pointer leaves the component at its address, so pointers held
				// elsewhere stay valid.
				result.push_back(std::move(*mine));
			}
			else
			{
				auto copy = theirs->clone();
				adopt(*copy);
				result.push_back(std::move(copy));
			}
		}
		// Components without a counterpart are destroyed only after the new list is in place.
		std::vector<std::unique_ptr<DataComponentBase>> dropped;
		// dropped lives until the function returns, so removed components still exist while
		// receivers of the signal run.
		dropped.swap(m_components);
		m_components.swap(result);
		signalComponentsChanged.emitSignal();
	}

	bool DataComponentList::remove(const DataComponentBase* component)
	{
		// The returned pointer is a temporary, so the component is destroyed after take has
		// emitted the signal.
		return take(component) != nullptr;
	}

	std::unique_ptr<DataComponentBase> DataComponentList::take(const DataComponentBase* component)
	{
		if (!component)
			return nullptr;
		// Compares addresses, not content: an equal component from another list is not found, and
		// nothing is signalled.
		auto it = std::find_if(m_components.begin(), m_components.end(), [&](const auto& c) { return c.get() == component; });
		if (it == m_components.end())
			return nullptr;
		std::unique_ptr<DataComponentBase> taken = std::move(*it);
		m_components.erase(it);
		signalComponentsChanged.emitSignal();
		return taken;
	}

	void DataComponentList::clear()
	{
		// Clearing an empty list is no change and stays silent.
		if (m_components.empty())
			return;
		std::vector<std::unique_ptr<DataComponentBase>> dropped;
		dropped.swap(m_components);
		signalComponentsChanged.emitSignal();
	}

	bool DataComponentList::equals(const DataComponentList& other) const
	{
		// Equal sizes make the shared index below valid for both lists. Order counts, so [A, B]
		// differs from [B, A]; owners are not compared.
		if (size() != other.size())
			return false;
		for (size_t i = 0; i < m_components.size(); ++i)
			if (!m_components[i]->equals(*other.m_components[i]))
				return false;
		return true;
	}
}
