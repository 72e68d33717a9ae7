/*
 * Ties an element's lifetime to its list: it joins on construction and leaves on destruction, so
 * the list must outlive it.
 */
#include "host/dicom/ElementBase.h"

#include "host/dicom/ElementList.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctag.h>

namespace Ostrelan::Dicom
{
	ElementBase::ElementBase(ElementList& list, const DcmTag& tag, int type)
		: m_list(list)
		, m_tag(tag.getGroup(), tag.getElement())
		, m_tagName(DcmTag(tag).getTagName())
		, m_vr(int(tag.getEVR()))
		, m_type(type)
	{
		m_list.addElement(this);
	}

	ElementBase::~ElementBase() { m_list.removeElement(this); }

	bool ElementBase::isMandatory() const { return m_type == Required || (m_condition && m_condition()); }
}
