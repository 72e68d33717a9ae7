/*
 * Turns one file into a configured run of the owned folder loader. compute() reads the file into a
 * fresh property set, points the inner loader at the file's folder, configures and runs it, and
 * derives its own status from what came back. The sets stay in the inner loader until takeOutput()
 * passes them on.
 */
#include "ct/io/ConeBeamReconLoaderXml.h"

#include "ct/io/ConeBeamReconLoaderExtra.h"
#include "ct/io/TextSideFile.h"

#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/file/OstrelanFile.h"
#include "host/file/OstrelanFileGroup.h"
#include "host/lib/DataList.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/SharedImageSet.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kConeBeamReconLoaderXmlCategory = "CT.ConeBeamReconLoaderXml";
		constexpr uint32_t kConeBeamReconLoaderXmlGroupId = 1234;

		bool endsWithXml(const std::string& name)
		{
			// Without this check size() - 4 would wrap around for short names. "scan.XML" gives
			// the tail ".XML", which is lowered and matches.
			if (name.size() < 4)
				return false;
			std::string tail = name.substr(name.size() - 4);
			// The parameter is unsigned char because std::tolower is undefined for negative
			// values, which bytes outside ASCII can have.
			std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return char(std::tolower(c)); });
			return tail == ".xml";
		}

		std::string absolute(const std::string& path)
		{
			try
			{
				return Filesystem::Path(path).makeAbsolute().string();
			}
			catch (const std::exception&)
			{
				return path;
			}
		}
	}

	ConeBeamReconLoaderXml::ConeBeamReconLoaderXml()
		: IoAlgorithm(IoAlgorithm::Load, IoAlgorithm::File)
		, m_loader(std::make_unique<ConeBeamReconLoaderExtra>())
	{
	}

	ConeBeamReconLoaderXml::~ConeBeamReconLoaderXml() = default;

	bool ConeBeamReconLoaderXml::createCompatible(const DataList& data, Algorithm** algorithm)
	{
		if (data.size() != 0)
			return false;
		if (algorithm)
			*algorithm = new ConeBeamReconLoaderXml();
		return true;
	}

	std::unique_ptr<Properties> ConeBeamReconLoaderXml::readParameters(const std::string& file) const
	{
		auto parameters = std::make_unique<Properties>();
		if (endsWithXml(file))
		{
			std::unique_ptr<Properties> read;
			try
			{
				read = PropertiesIO::loadFromXML(Filesystem::Path(file));
			}
			catch (const std::exception& e)
			{
				LOG_ERROR(kConeBeamReconLoaderXmlCategory, "Cannot read parameter file " << file << ": " << e.what());
			}
			// Null here means either an exception, logged above, or a reader that returned
			// nothing.
			if (!read)
				return nullptr;
			parameters->copyFrom(*read, Properties::CopyAll);
			return parameters;
		}
		// A native data file: only its meta information is read here; the inner loader opens it itself.
		OstrelanFile nativeFile(file, progress());
		OstrelanFileGroup group(kConeBeamReconLoaderXmlGroupId);
		nativeFile.addGroup(&group);
		if (!nativeFile.loadMetaInfo() || !group.found())
		{
			LOG_ERROR(kConeBeamReconLoaderXmlCategory, "Cannot load " << file << ": not a native data file with an acquisition");
			return nullptr;
		}
		// Stored absolute because the inner loader works from the file's own folder, where a
		// relative "a/b" would be looked up as "a/a/b".
		parameters->setParam("ostrelan_filename", absolute(file));
		return parameters;
	}

	void ConeBeamReconLoaderXml::compute()
	{
		const std::string file = location();
		if (file.empty())
			return;
		const std::unique_ptr<Properties> parameters = readParameters(file);
		if (!parameters)
			return;
		// Made absolute first, since a bare "scan.xml" has an empty parent path.
		m_loader->setFolder(std::filesystem::path(absolute(file)).parent_path().string());
		m_loader->setProgress(progress());
		m_loader->configure(parameters.get());
		m_loader->load();
		if (m_loader->wasCanceled())
		{
			// A cancelled load hands out nothing half-read.
			m_loader->takeOutput();
			setStatus(Cancelled);
			return;
		}
		// Success needs at least one frame, no failed pre-processing and no refused side file.
		// Otherwise the status stays as it was, though the sets can still be taken.
		const auto& data = m_loader->data();
		if (!data.empty())
			data.front()->properties().setParam("filename", file);
		// A set without frames is handed out as it is, but an acquisition that gave no frame is no success.
		if (data.empty() || data.front()->size() == 0)
			LOG_ERROR(kConeBeamReconLoaderXmlCategory, "No frames were loaded from " << printable(file, 256));
		else if (!m_loader->preProcessingFailed() && !m_loader->sideFilesRefused())
			setStatus(Success);
	}

	OwningDataList ConeBeamReconLoaderXml::takeOutput() { return m_loader->takeOutput(); }
}
