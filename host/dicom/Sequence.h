#pragma once

#include "host/dicom/SequenceBase.h"

#include <memory>

namespace Ostrelan::Dicom
{
	/// A sequence whose items are of type Item (a `SequenceItem` constructed from the item's `DcmItem&`).
	/// The items are read when the sequence is constructed.
	template <typename Item>
	class Sequence : public SequenceBase
	{
	public:
		Sequence(ElementList& list, const DcmTag& tag, int type)
			: SequenceBase(list, tag, type)
		{
			readItems();
		}

		/// Item i; null outside the list and for an item that could not be fetched.
		Item* item(int i) const { return static_cast<Item*>(itemAt(i)); }

	protected:
		std::unique_ptr<SequenceItem> makeItem(DcmItem& item) override { return std::make_unique<Item>(item); }
	};
}
