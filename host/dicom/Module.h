#pragma once

#include "host/dicom/ElementList.h"
#include "host/dicom/ErrorRecorder.h"

namespace Ostrelan::Dicom
{
	class ModuleList;

	/// A group of attributes of one dataset (a DICOM module), registered on its module list for its
	/// whole life. Its elements bind to the list's dataset.
	class Module : public ElementList, public ErrorRecorder
	{
	public:
		enum Type
		{
			Required = 0,
			Optional = 1
		};

		Module(ModuleList& list, Type type);
		~Module() override;

		DcmItem& dataset() override;
		virtual bool isMandatory() const { return m_type == Required; }
		/// Records an error for every mandatory element that is missing (code 1, unless skipMissing) and
		/// for every present element whose value is not valid (code 2); sequences check their items.
		virtual void checkErrors(bool skipMissing);

	private:
		ModuleList& m_list;
		Type m_type;
	};
}
