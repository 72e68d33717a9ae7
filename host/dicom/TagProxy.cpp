/*
 * Carries DICOM tags as plain numbers and builds a temporary DCMTK tag whenever text or a name is
 * requested.
 */
#include "host/dicom/TagProxy.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dctagkey.h>

namespace Ostrelan::Dicom
{
	// Even an explicit (0, 0) is not the empty tag and compares unequal to it.
	TagProxy::TagProxy(uint16_t group, uint16_t element)
		: m_group(group)
		, m_element(element)
		, m_empty(false)
	{
	}

	TagProxy::TagProxy(const DcmTagKey& key)
		: TagProxy(key.getGroup(), key.getElement())
	{
	}

	std::string TagProxy::toString() const
	{
		if (m_empty)
			return {};
		return DcmTagKey(m_group, m_element).toString().c_str();
	}

	std::string TagProxy::name() const
	{
		if (m_empty)
			return {};
		return DcmTag(m_group, m_element).getTagName();
	}
}
