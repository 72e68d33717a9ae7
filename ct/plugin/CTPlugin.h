#pragma once

#include "host/lib/OstrelanLibPlugin.h"

#include <memory>
#include <string>
#include <vector>

namespace Ostrelan
{
	class Repository_OstrelanCT;
}

namespace Ostrelan::CT
{
	/// The plug-in object that the host creates through ostrelanCreatePlugin. Its init registers
	/// everything through which the rest of the plug-in is found; it owns the shader repository.
	class CTPlugin : public OstrelanLibPlugin
	{
	public:
		CTPlugin();
		/// Withdraws the DICOM factories and the shader repository from the host and deletes the
		/// repository (when init ran).
		~CTPlugin() override;

		/// The plug-in id "Ostrelan.CT".
		static const char* id();

		std::string author() const override;
		std::string description() const override;
		std::vector<std::string> dependencies() const override;

	protected:
		/// Runs the start-up sequence; always 0. A repeated call replaces the shader repository and
		/// repeats every registration (the type registries keep their first entries).
		Status init() override;

	private:
		std::unique_ptr<Repository_OstrelanCT> m_repository;
	};
}
