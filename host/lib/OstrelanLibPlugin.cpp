#include "host/lib/OstrelanLibPlugin.h"

#include "host/lib/AlgorithmControllerFactory.h"
#include "host/lib/AlgorithmFactory.h"
#include "host/lib/DataAnnotationFactory.h"
#include "host/lib/FactoryRegistry.h"

namespace Ostrelan
{
	OstrelanLibPlugin::OstrelanLibPlugin() = default;

	OstrelanLibPlugin::~OstrelanLibPlugin() { withdrawFactories(); }

	void OstrelanLibPlugin::registerFactories(std::unique_ptr<AlgorithmFactory> algorithms,
											  std::unique_ptr<AlgorithmControllerFactory> controllers,
											  std::unique_ptr<DataAnnotationFactory> annotations)
	{
		withdrawFactories();
		FactoryRegistry& registry = FactoryRegistry::get();
		m_algorithms = algorithms.get();
		m_annotations = annotations.get();
		registry.addAlgorithmFactory(std::move(algorithms));
		registry.addDataAnnotationFactory(std::move(annotations));
		m_controllers = std::move(controllers);
	}

	void OstrelanLibPlugin::withdrawFactories()
	{
		FactoryRegistry& registry = FactoryRegistry::get();
		if (m_algorithms)
			registry.removeAlgorithmFactory(m_algorithms);
		if (m_annotations)
			registry.removeDataAnnotationFactory(m_annotations);
		m_algorithms = nullptr;
		m_annotations = nullptr;
		m_controllers.reset();
	}
}
