#pragma once

#include "host/dicom/ElementList.h"
#include "host/dicom/ErrorRecorder.h"

namespace Ostrelan::Dicom
{
	/// One item of a DICOM sequence, bound to the item's DCMTK object; derived classes declare its
	/// elements as members.
	class SequenceItem : public ElementList, public ErrorRecorder
	{
	public:
		explicit SequenceItem(DcmItem& item);
		~SequenceItem() override;

		DcmItem& dataset() override { return m_item; }

	private:
		DcmItem& m_item;
	};
}
