/*
 * Passes a plug-in's factories to the process-wide registry and takes them out again. The object
 * keeps only raw pointers, which serve as handles for removal while the registry holds ownership.
 * Registering begins with a withdrawal and destruction performs one, so both share the same
 * cleanup.
 */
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
		// The pointers are taken before the moves below, which leave the unique_ptrs null.
		m_algorithms = algorithms.get();
		m_annotations = annotations.get();
		m_controllers = controllers.get();
		registry.addAlgorithmFactory(std::move(algorithms));
		registry.addDataAnnotationFactory(std::move(annotations));
		registry.addAlgorithmControllerFactory(std::move(controllers));
	}

	void OstrelanLibPlugin::withdrawFactories()
	{
		FactoryRegistry& registry = FactoryRegistry::get();
		if (m_algorithms)
			registry.removeAlgorithmFactory(m_algorithms);
		if (m_annotations)
			registry.removeDataAnnotationFactory(m_annotations);
		// The controller factory goes too: a factory left behind would run code of an unloaded library.
		if (m_controllers)
			registry.removeAlgorithmControllerFactory(m_controllers);
		// Cleared so that a later withdrawal, say by the destructor, removes nothing twice.
		m_algorithms = nullptr;
		m_annotations = nullptr;
		m_controllers = nullptr;
	}
}
