#pragma once

#include <vector>

namespace Ostrelan
{
	/// The selected frames of a selectable object (an image set) and its focused frame.
	class Selection
	{
	public:
		/// What an empty selection stands for.
		enum NonePolicy
		{
			EmptyIsNone = 0,  ///< no frame
			EmptyIsFocus = 1, ///< the focused frame only
			EmptyIsAll = 2	  ///< every frame
		};

		Selection() = default;
		/// The given frames (negative and duplicate indices are dropped), focus at the first one.
		explicit Selection(const std::vector<int>& indices);

		/// Frames 0 ... n - 1.
		static Selection fromAll(int n);
		/// Frames first, first + skip + 1, ... up to last (a negative skip counts as 0); empty when last < first.
		/// The focus is first.
		static Selection fromFirstLastSkip(int first, int last, int skip);

		/// Whether frame i takes part, an empty selection being read by the policy.
		bool isSelected(int i, NonePolicy policy = EmptyIsAll) const;
		/// Number of selected frames (0 for an empty selection, whatever a policy would make of it).
		int size() const { return int(m_indices.size()); }
		bool isNone() const { return m_indices.empty(); }
		/// First / last selected frame, -1 when none is selected.
		int firstSelected() const;
		int lastSelected() const;
		/// The selected frames in ascending order.
		const std::vector<int>& selectedIndices() const { return m_indices; }
		/// The frames that take part among n frames, in ascending order, the empty selection read by the policy.
		std::vector<int> selectedIndices(int n, NonePolicy policy) const;

		void setNone();
		/// Adds or removes frame i; negative indices are ignored.
		void setSelected(int i, bool selected);
		/// Selects frames 0 ... n - 1.
		void setAll(int n);
		/// Selects frame i alone and focuses it.
		void setSingle(int i);

		/// The focused frame, -1 when unset.
		int focus() const { return m_focus; }
		void setFocus(int i) { m_focus = i; }

		bool operator==(const Selection& other) const = default;

	private:
		std::vector<int> m_indices; // sorted, unique, non-negative
		int m_focus = -1;
	};
}
