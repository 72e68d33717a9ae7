#pragma once

#include <vector>

class DcmItem;

namespace Ostrelan::Dicom
{
	class Module;

	/// Holds the modules declared on a dataset (an IOD) or on a sequence item. When the list is also an
	/// `ErrorRecorder`, the errors of each added module are forwarded to it.
	class ModuleList
	{
	public:
		ModuleList() = default;
		ModuleList(const ModuleList&) = delete;
		ModuleList& operator=(const ModuleList&) = delete;
		virtual ~ModuleList();

		/// The dataset or item the modules read from.
		virtual DcmItem& dataset() = 0;

		virtual void addModule(Module* module);
		virtual void removeModule(Module* module);
		const std::vector<Module*>& modules() const { return m_modules; }

	private:
		std::vector<Module*> m_modules;
	};
}
