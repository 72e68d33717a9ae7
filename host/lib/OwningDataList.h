#pragma once

#include "host/lib/Data.h"

#include <memory>
#include <vector>

namespace Ostrelan
{
	class SharedImageSet;

	/// The list of objects an algorithm hands out; it owns them until they are extracted.
	class OwningDataList
	{
	public:
		OwningDataList() = default;
		OwningDataList(OwningDataList&&) noexcept = default;
		OwningDataList& operator=(OwningDataList&&) noexcept = default;

		/// Appends an object; an empty slot is kept as an empty entry.
		void add(std::unique_ptr<Data> data);
		int size() const { return int(m_data.size()); }
		bool empty() const { return m_data.empty(); }
		Data* get(int i) const;
		/// The non-empty entries, borrowed.
		std::vector<Data*> all() const;

		/// Moves the first image set of the kind and modality (0 matches any) out of the list; null when
		/// there is none. The entry is removed.
		std::unique_ptr<SharedImageSet> extractFirstImage(Data::Kind kind = Data::AnyKind,
														  Data::Modality modality = Data::AnyModality);
		/// Moves the first object of the kind out of the list; null when there is none.
		std::unique_ptr<Data> extractFirst(Data::Kind kind = Data::AnyKind);

	private:
		std::vector<std::unique_ptr<Data>> m_data;
	};
}
