#include "app/PluginHost.h"

#include "host/core/PluginManager.h"
#include "host/dicom/DicomSeriesLoader.h"
#include "host/lib/AlgorithmFactory.h"
#include "host/lib/FactoryRegistry.h"
#include "host/ml/MachineLearningModelAlgorithm.h"
#include "host/gl/Context.h"

#include <filesystem>
#include <stdexcept>

namespace Ostrelan::App
{
	namespace
	{
		/// The host's own algorithms that the command line offers beside the plug-in's catalogue: the
		/// DICOM series loader (`ostrelan run Dicom.DicomSeriesLoader location=FOLDER --out FILE`).
		std::unique_ptr<AlgorithmFactory> hostAlgorithms()
		{
			auto factory = std::make_unique<AlgorithmFactory>("Dicom", true);
			factory->registerAlgorithm<Dicom::DicomSeriesLoader>("DicomSeriesLoader", "IO;DICOM;DICOM Series");
			return factory;
		}
	}

	PluginHost::PluginHost()
	{
		std::unique_ptr<AlgorithmFactory> hostFactory = hostAlgorithms();
		m_hostAlgorithms = hostFactory.get();
		FactoryRegistry::get().addAlgorithmFactory(std::move(hostFactory));
		// The machine-learning layer's model runner ("ML.MachineLearningModel"), which the solver handler
		// that applies a trained model looks up.
		ML::registerAlgorithms();
		try
		{
			m_context = std::make_unique<GL::Context>();
		}
		catch (const std::exception& e)
		{
			m_contextError = e.what();
		}
	}

	PluginHost::~PluginHost()
	{
		// The plug-in's objects may hold GL resources: they go while the context is still there.
		PluginManager::instance().unloadAll();
		FactoryRegistry::get().removeAlgorithmFactory(m_hostAlgorithms);
		m_context.reset();
	}

	void PluginHost::dropPendingGpuWork()
	{
		if (m_context)
			m_context->dropPendingWork();
	}

	std::string PluginHost::defaultLibraryPath()
	{
		std::error_code ec;
		const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
		if (ec)
			return "lib/libOstrelanCT.so";
		return (exe.parent_path().parent_path() / "lib" / "libOstrelanCT.so").string();
	}

	bool PluginHost::loadPlugin()
	{
		m_libraryPath = defaultLibraryPath();
		const auto result = PluginManager::instance().load(m_libraryPath);
		if (!result.ok())
		{
			m_error = result.error;
			return false;
		}
		m_plugin = result.entry->plugin;
		m_pluginId = result.entry->id;
		return true;
	}
}
