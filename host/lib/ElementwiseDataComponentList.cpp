/*
 * Holds one component list per frame and passes the common owner on to each. Frames are added,
 * removed and resized here, while assignment copies contents only and leaves the number of frames
 * alone. Reading outside the range gives an empty list, whereas asking for write access there
 * throws.
 */
#include "host/lib/ElementwiseDataComponentList.h"

#include <stdexcept>
#include <string>

namespace Ostrelan
{
	ElementwiseDataComponentList::ElementwiseDataComponentList(const Data* owner)
		: m_owner(owner)
	{
	}

	ElementwiseDataComponentList::ElementwiseDataComponentList(const ElementwiseDataComponentList& other)
	{
		// Each list is copied deeply. The other's owner is not taken over; setOwner() gives the
		// copy its own.
		for (const auto& l : other.m_lists)
			m_lists.push_back(std::make_unique<DataComponentList>(*l));
	}

	ElementwiseDataComponentList& ElementwiseDataComponentList::operator=(const ElementwiseDataComponentList& other)
	{
		assign(other);
		return *this;
	}

	// The owner is also remembered for lists that insert() and append() create later.
	void ElementwiseDataComponentList::setOwner(const Data* owner)
	{
		m_owner = owner;
		for (auto& l : m_lists)
			l->setOwner(owner);
	}

	const DataComponentList& ElementwiseDataComponentList::element(int frame) const
	{
		// One shared empty list serves all out-of-range reads, so the returned reference stays
		// valid.
		static const DataComponentList empty;
		if (frame < 0 || frame >= size())
			return empty;
		return *m_lists[size_t(frame)];
	}

	DataComponentList& ElementwiseDataComponentList::mutableElement(int frame)
	{
		if (frame < 0 || frame >= size())
			throw std::out_of_range("ElementwiseDataComponentList: frame " + std::to_string(frame) + " of " +
									std::to_string(size()));
		return *m_lists[size_t(frame)];
	}

	void ElementwiseDataComponentList::assign(const ElementwiseDataComponentList& other)
	{
		if (&other == this)
			return;
		// Only frames present on both sides are copied: with 5 here and 3 there, frames 0 to 2
		// change and 3 and 4 keep their components.
		const int n = std::min(size(), other.size());
		for (int i = 0; i < n; ++i)
			m_lists[size_t(i)]->assign(*other.m_lists[size_t(i)]);
	}

	void ElementwiseDataComponentList::insert(int frame)
	{
		// Positions are clamped: with 3 frames, 7 appends and -1 inserts at the front.
		frame = std::max(0, std::min(frame, size()));
		m_lists.insert(m_lists.begin() + frame, std::make_unique<DataComponentList>(m_owner));
	}

	void ElementwiseDataComponentList::append() { m_lists.push_back(std::make_unique<DataComponentList>(m_owner)); }

	void ElementwiseDataComponentList::erase(int frame, int count)
	{
		if (frame < 0 || count <= 0 || frame >= size())
			return;
		// With 5 frames, erasing 4 from frame 3 removes just frames 3 and 4.
		const int end = std::min(size(), frame + count);
		m_lists.erase(m_lists.begin() + frame, m_lists.begin() + end);
	}

	void ElementwiseDataComponentList::resize(int frames)
	{
		frames = std::max(frames, 0);
		// Shrinking drops frames from the end, so the remaining ones keep their index and
		// components.
		while (size() > frames)
			m_lists.pop_back();
		while (size() < frames)
			append();
	}

	void ElementwiseDataComponentList::clear() { m_lists.clear(); }
}
