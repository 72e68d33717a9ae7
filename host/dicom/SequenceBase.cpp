/*
 * Reads a sequence's items from the list's dataset into owned wrappers, then validates and reports
 * on their elements. The constructor only connects error forwarding; a derived constructor has to
 * call readItems, because makeItem is pure virtual here. Errors climb from item to sequence to
 * list, and the checks skip null slots.
 */
#include "host/dicom/SequenceBase.h"

#include "host/core/Log.h"
#include "host/dicom/ElementCheck.h"
#include "host/dicom/ElementList.h"
#include "host/dicom/SequenceItem.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

namespace Ostrelan::Dicom
{
	SequenceBase::SequenceBase(ElementList& list, const DcmTag& tag, int type)
		: ElementBase(list, tag, type)
	{
		if (auto* recorder = dynamic_cast<ErrorRecorder*>(&list))
			registerErrorHandler([recorder](const Error& error) { recorder->registerError(error); });
	}

	SequenceBase::~SequenceBase() = default;

	bool SequenceBase::isValid() const
	{
		if (m_items.empty())
			return false;
		for (const auto& item : m_items)
		{
			if (!item)
				continue;
			for (const ElementBase* element : item->elements())
				if (element->exists() && !element->isEmpty() && !element->isValid())
					return false;
		}
		return true;
	}

	std::string SequenceBase::valueString() const { return std::to_string(m_items.size()) + " items"; }

	void SequenceBase::checkErrors(bool skipMissing)
	{
		for (const auto& item : m_items)
			if (item)
				detail::checkElements(item->elements(), skipMissing, *this, " in sequence " + tagName());
	}

	SequenceItem* SequenceBase::itemAt(int i) const
	{
		if (i < 0 || i >= int(m_items.size()))
			return nullptr;
		return m_items[size_t(i)].get();
	}

	DcmItem* SequenceBase::fetchItem(DcmSequenceOfItems& sequence, unsigned long index) const
	{
		return sequence.getItem(index);
	}

	void SequenceBase::readItems()
	{
		m_items.clear();
		m_found = false;
		DcmSequenceOfItems* sequence = nullptr;
		const DcmTagKey key(tag().group(), tag().element());
		// The two OFFalse arguments keep the search at the top level and return the dataset's own
		// sequence, not a copy, so the items stay bound to the dataset.
		if (list().dataset().findAndGetSequence(key, sequence, OFFalse, OFFalse).bad() || !sequence)
			return;
		// Set before the items are counted: an empty sequence exists, yet isValid returns false
		// for it.
		m_found = true;
		const unsigned long count = sequence->card();
		for (unsigned long i = 0; i < count; ++i)
		{
			DcmItem* dcmItem = fetchItem(*sequence, i);
			if (!dcmItem)
			{
				Log::log(Log::ERROR, "", "Failed to retrieve item from sequence");
				registerError(Error(1, 1, "Failed to retrieve item " + std::to_string(i) + " from sequence " + tagName(), tag()));
				// With three items and the second failing, the slots are item, null, item, so
				// index 2 still finds the third.
				m_items.push_back(nullptr);
				continue;
			}
			std::unique_ptr<SequenceItem> item = makeItem(*dcmItem);
			item->registerErrorHandler([this](const Error& error) { registerError(error); });
			m_items.push_back(std::move(item));
		}
	}
}
