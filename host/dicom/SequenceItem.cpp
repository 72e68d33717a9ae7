/*
 * Keeps only a reference, so the DcmItem must outlive this object.
 */
#include "host/dicom/SequenceItem.h"

namespace Ostrelan::Dicom
{
	SequenceItem::SequenceItem(DcmItem& item)
		: m_item(item)
	{
	}

	SequenceItem::~SequenceItem() = default;
}
