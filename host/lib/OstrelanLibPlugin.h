#pragma once

#include "host/core/PluginBase.h"
#include "host/lib/AlgorithmControllerFactory.h"

#include <memory>
#include <vector>

namespace Ostrelan
{
	class AlgorithmFactory;
	class DataAnnotationFactory;

	/// Base of plug-ins that bring algorithms, controllers and data annotations. The factories a plug-in
	/// hands over (all three kinds) are owned by the host's process-wide FactoryRegistry while the plug-in is loaded; the
	/// destructor takes them back out and deletes them, since their code lives in the plug-in's library,
	/// which the plug-in manager unloads right after deleting the plug-in object.
	class OstrelanLibPlugin : public PluginBase
	{
	public:
		OstrelanLibPlugin();
		~OstrelanLibPlugin() override;

		/// Hands the factories to the host; any of them may be null. A repeated call (a repeated init)
		/// first withdraws the factories handed over before.
		void registerFactories(std::unique_ptr<AlgorithmFactory> algorithms,
							   std::unique_ptr<AlgorithmControllerFactory> controllers,
							   std::unique_ptr<DataAnnotationFactory> annotations);

		/// The controller factory handed over (null when none); the registry owns it while it is registered.
		const AlgorithmControllerFactory* controllerFactory() const { return m_controllers; }

	private:
		void withdrawFactories();

		const AlgorithmFactory* m_algorithms = nullptr;
		const DataAnnotationFactory* m_annotations = nullptr;
		const AlgorithmControllerFactory* m_controllers = nullptr;
	};
}
