/*
 * Supplies the default behaviour of disk loaders and savers: deciding from the path alone, without
 * opening the file, whether a location can be loaded, and passing on settings shared by the whole
 * process.
 */
#include "host/lib/IoAlgorithm.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace Ostrelan
{
	IoAlgorithm::IoAlgorithm(int ioMode, int locationKind)
		: m_ioMode(ioMode)
		, m_locationKind(locationKind)
	{
	}

	std::string IoAlgorithm::suggestedSaveFileName(const DataList&) const
	{
		return std::string();
	}

	bool IoAlgorithm::canLoad(const std::string& location) const
	{
		if (ioMode() != Load || location.empty())
			return false;
		// With an error code the file queries return false for a missing or unreadable path
		// instead of throwing.
		std::error_code error;
		const std::filesystem::path path(location);
		if ((supportedLocations() & Folder) && std::filesystem::is_directory(path, error))
			return true;
		if (!(supportedLocations() & File) || !std::filesystem::is_regular_file(path, error))
			return false;
		const std::vector<std::string> extensions = supportedFileExtensions();
		if (extensions.empty())
			return true;
		auto lower = [](std::string s) {
			// tolower is undefined for negative values, hence the unsigned char.
			std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
			return s;
		};
		std::string extension = path.extension().string();
		// Supported extensions carry no dot, so ".TIF" becomes "TIF" and then "tif".
		if (!extension.empty() && extension[0] == '.')
			extension.erase(0, 1);
		extension = lower(extension);
		return std::any_of(extensions.begin(), extensions.end(),
						   [&](const std::string& e) { return lower(e) == extension; });
	}

	bool IoAlgorithm::fail() const
	{
		// A cancelled or still running computation counts as failed too.
		return status() != Success && status() != Unknown;
	}

	void IoAlgorithm::configureFromGlobalSettings()
	{
		// An empty tree is not handed on: some loaders treat any configure call as the start of a new
		// parameter set.
		if (!globalSettings().empty())
			configure(&globalSettings());
	}

	Properties& IoAlgorithm::globalSettings()
	{
		static Properties settings;
		return settings;
	}
}
