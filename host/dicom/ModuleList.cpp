/*
 * Keeps unowned pointers to modules, which add and remove themselves.
 */
#include "host/dicom/ModuleList.h"

#include "host/dicom/Module.h"

#include <algorithm>

namespace Ostrelan::Dicom
{
	ModuleList::~ModuleList() = default;

	void ModuleList::addModule(Module* module)
	{
		m_modules.push_back(module);
		// ModuleList itself is no recorder; only a derived class can make this cast succeed.
		if (auto* recorder = dynamic_cast<ErrorRecorder*>(this))
			module->registerErrorHandler([recorder](const Error& error) { recorder->registerError(error); });
	}

	void ModuleList::removeModule(Module* module) { std::erase(m_modules, module); }
}
