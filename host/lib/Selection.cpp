/*
 * Builds, queries and edits a set of frame indices whose ascending order lets lookups use binary
 * search. The focus is stored apart from the list, so setNone and setAll leave it where it was.
 */
#include "host/lib/Selection.h"

#include <algorithm>

namespace Ostrelan
{
	Selection::Selection(const std::vector<int>& indices)
	{
		for (int i : indices)
			if (i >= 0)
				m_indices.push_back(i);
		std::sort(m_indices.begin(), m_indices.end());
		m_indices.erase(std::unique(m_indices.begin(), m_indices.end()), m_indices.end());
		// The focus follows the list as given, before sorting: {5, 2, 2} selects 2 and 5 with
		// focus 5, while {-1, 4} falls back to focus 4.
		if (!indices.empty())
			m_focus = indices.front() >= 0 ? indices.front() : firstSelected();
	}

	Selection Selection::fromAll(int n)
	{
		Selection s;
		s.setAll(n);
		return s;
	}

	Selection Selection::fromFirstLastSkip(int first, int last, int skip)
	{
		Selection s;
		// The 64-bit step and counter cannot overflow near the int limit. First 2, last 10, skip 2
		// gives step 3 and frames 2, 5, 8.
		const long long step = std::max(skip, 0) + 1LL;
		for (long long i = std::max(first, 0); i <= last; i += step)
			s.m_indices.push_back(int(i));
		s.m_focus = first;
		return s;
	}

	bool Selection::isSelected(int i, NonePolicy policy) const
	{
		if (i < 0)
			return false;
		if (m_indices.empty())
		{
			switch (policy)
			{
				case EmptyIsAll: return true;
				case EmptyIsFocus: return i == m_focus;
				default: return false;
			}
		}
		return std::binary_search(m_indices.begin(), m_indices.end(), i);
	}

	int Selection::firstSelected() const { return m_indices.empty() ? -1 : m_indices.front(); }

	int Selection::lastSelected() const { return m_indices.empty() ? -1 : m_indices.back(); }

	std::vector<int> Selection::selectedIndices(int n, NonePolicy policy) const
	{
		std::vector<int> result;
		for (int i = 0; i < n; ++i)
			if (isSelected(i, policy))
				result.push_back(i);
		return result;
	}

	void Selection::setNone() { m_indices.clear(); }

	void Selection::setSelected(int i, bool selected)
	{
		if (i < 0)
			return;
		auto it = std::lower_bound(m_indices.begin(), m_indices.end(), i);
		const bool present = it != m_indices.end() && *it == i;
		if (selected && !present)
			m_indices.insert(it, i);
		else if (!selected && present)
			m_indices.erase(it);
	}

	void Selection::setAll(int n)
	{
		m_indices.clear();
		for (int i = 0; i < n; ++i)
			m_indices.push_back(i);
	}

	void Selection::setSingle(int i)
	{
		m_indices.clear();
		// A negative i is ignored here, so nothing stays selected.
		setSelected(i, true);
		m_focus = i;
	}
}
