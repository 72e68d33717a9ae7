#pragma once

#include "host/lib/DataComponentList.h"

#include <memory>
#include <vector>

namespace Ostrelan
{
	class Data;

	/// One component list per frame of an image set, kept in step with the frames.
	class ElementwiseDataComponentList
	{
	public:
		explicit ElementwiseDataComponentList(const Data* owner = nullptr);
		/// Deep copy; the copy has no owner until setOwner is called.
		ElementwiseDataComponentList(const ElementwiseDataComponentList& other);
		/// Assigns the lists frame by frame (DataComponentList::assign) for the frames both have.
		ElementwiseDataComponentList& operator=(const ElementwiseDataComponentList& other);

		void setOwner(const Data* owner);

		int size() const { return int(m_lists.size()); }
		/// The components of a frame; an empty list for a frame outside the set.
		const DataComponentList& element(int frame) const;
		/// The components of a frame for changes; std::out_of_range for a frame outside the set.
		DataComponentList& mutableElement(int frame);

		void assign(const ElementwiseDataComponentList& other);

		/// Frame bookkeeping, called by the image set.
		void insert(int frame);
		void append();
		void erase(int frame, int count);
		void resize(int frames);
		void clear();

	private:
		const Data* m_owner = nullptr;
		std::vector<std::unique_ptr<DataComponentList>> m_lists;
	};
}
