#pragma once

#include "host/core/Parameter.h"
#include "host/core/Properties.h"
#include "host/lib/Algorithm.h"

#include <string>
#include <vector>

namespace Ostrelan
{
	class DataList;

	/// Base of algorithms that load data from, or save data to, a location on disk.
	class IoAlgorithm : public Algorithm
	{
	public:
		/// What the algorithm does with its location.
		enum IoMode
		{
			Load = 0,
			Save = 1
		};
		/// What kind of location it takes (bits, so that supportedLocations can name both).
		enum LocationKind
		{
			File = 1,
			Folder = 2
		};

		explicit IoAlgorithm(int ioMode = Load, int locationKind = File);

		virtual int ioMode() const { return m_ioMode; }
		/// Extensions (without dot, compared case-insensitively) of the files this algorithm handles;
		/// empty means any.
		virtual std::vector<std::string> supportedFileExtensions() const { return {}; }
		/// A file name for saving the data; the base suggests none.
		virtual std::string suggestedSaveFileName(const DataList& data) const;
		/// Whether the location can be loaded: a load algorithm, an existing file with a supported
		/// extension (file kind) or an existing folder (folder kind).
		virtual bool canLoad(const std::string& location) const;
		/// Whether the last compute failed (a status other than Success and Unknown).
		virtual bool fail() const;
		/// The location kinds accepted (LocationKind bits).
		virtual int supportedLocations() const { return m_locationKind; }
		virtual void setLocation(const std::string& location) { p_location = location; }
		virtual std::string location() const { return p_location.value(); }

		/// Takes the process-wide IO settings (globalSettings) through configure, when there are any.
		virtual void configureFromGlobalSettings();
		/// Process-wide settings that every IO algorithm made by a factory takes before its caller sees it.
		static Properties& globalSettings();

	protected:
		Parameter<std::string> p_location{"location", "", this};

	private:
		int m_ioMode;
		int m_locationKind;
	};
}
