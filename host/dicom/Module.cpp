/*
 * Ties a module to its list, which must outlive it: the destructor and dataset() both go through
 * the stored reference.
 */
#include "host/dicom/Module.h"

#include "host/dicom/ElementCheck.h"
#include "host/dicom/ModuleList.h"

namespace Ostrelan::Dicom
{
	Module::Module(ModuleList& list, Type type)
		: m_list(list)
		, m_type(type)
	{
		m_list.addModule(this);
	}

	Module::~Module() { m_list.removeModule(this); }

	DcmItem& Module::dataset() { return m_list.dataset(); }

	void Module::checkErrors(bool skipMissing) { detail::checkElements(elements(), skipMissing, *this); }
}
