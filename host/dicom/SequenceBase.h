#pragma once

#include "host/dicom/ElementBase.h"
#include "host/dicom/ErrorRecorder.h"

#include <memory>
#include <vector>

class DcmItem;
class DcmSequenceOfItems;

namespace Ostrelan::Dicom
{
	class SequenceItem;

	/// A sequence attribute: its items, in file order, each owned. It records its own errors and, when
	/// its element list is an `ErrorRecorder`, forwards them there; the errors of each item are forwarded
	/// to the sequence.
	class SequenceBase : public ElementBase, public ErrorRecorder
	{
	public:
		SequenceBase(ElementList& list, const DcmTag& tag, int type);
		~SequenceBase() override;

		bool exists() const override { return m_found; }
		/// At least one item, and every present element of every item valid. A missing mandatory element
		/// does not make the sequence invalid.
		bool isValid() const override;
		/// The number of items, as text.
		std::string valueString() const override;
		/// Code 1 for each missing mandatory element of an item (unless skipMissing), code 2 for each present
		/// element whose value is not valid; the messages name the sequence.
		virtual void checkErrors(bool skipMissing);

		/// The number of item slots, including the placeholders of items that could not be fetched.
		int size() const { return int(m_items.size()); }
		/// Item i; null outside the list and for an item that could not be fetched.
		SequenceItem* itemAt(int i) const;

		/// Drops the items and reads them again from the list's dataset (without searching nested items).
		/// An item that cannot be fetched keeps its index as an empty placeholder, so that later items stay
		/// at their own index, and is reported.
		void readItems();

	protected:
		virtual std::unique_ptr<SequenceItem> makeItem(DcmItem& item) = 0;
		/// Item `index` of the DCMTK sequence; null when it cannot be had.
		virtual DcmItem* fetchItem(DcmSequenceOfItems& sequence, unsigned long index) const;

	private:
		std::vector<std::unique_ptr<SequenceItem>> m_items;
		bool m_found = false;
	};
}
