/*
 * Owns three independent factory lists behind one mutex and creates algorithms and controllers by
 * asking factories in list order until one delivers. Adding, removing and listing hold the mutex
 * just while a list is touched. The two creating calls copy the pointers first and then run
 * factory code without the lock. Those copies do not own anything, so a factory must not be
 * removed and destroyed while another thread may still be using it.
 */
#include "host/lib/FactoryRegistry.h"

#include "host/lib/AlgorithmControllerFactory.h"
#include "host/lib/AlgorithmFactory.h"
#include "host/lib/DataAnnotationFactory.h"

#include <algorithm>

namespace Ostrelan
{
	FactoryRegistry& FactoryRegistry::get()
	{
		// Never destroyed: plug-in objects that live in statics withdraw their factories in their
		// destructors, which may run after a static registry would already be gone.
		static FactoryRegistry* registry = new FactoryRegistry();
		return *registry;
	}

	// Constructor and destructor are defined here because the header only forward-declares the
	// factory types, and unique_ptr needs the complete type to delete them.
	FactoryRegistry::FactoryRegistry() = default;
	FactoryRegistry::~FactoryRegistry() = default;

	void FactoryRegistry::addAlgorithmFactory(std::unique_ptr<AlgorithmFactory> factory)
	{
		if (!factory)
			return;
		std::lock_guard<std::mutex> lock(m_mutex);
		m_algorithmFactories.push_back(std::move(factory));
	}

	void FactoryRegistry::addAlgorithmFactoryToFront(std::unique_ptr<AlgorithmFactory> factory)
	{
		if (!factory)
			return;
		std::lock_guard<std::mutex> lock(m_mutex);
		// Inserting at the front shifts the others back but keeps their relative order; of several
		// factories added this way, the latest is asked first.
		m_algorithmFactories.insert(m_algorithmFactories.begin(), std::move(factory));
	}

	namespace
	{
		// Matches by address and never dereferences the item. The caller must hold the registry's
		// mutex, since the list is changed without locking here.
		template <typename T>
		std::unique_ptr<T> removeFrom(std::vector<std::unique_ptr<T>>& list, const T* item)
		{
			auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == item; });
			if (it == list.end())
				return nullptr;
			// Ownership moves out before the erase, which then destroys only an empty pointer
			// instead of the factory.
			std::unique_ptr<T> result = std::move(*it);
			list.erase(it);
			return result;
		}

		// The caller must hold the mutex during the copy. Later changes to the list do not show in
		// the result.
		template <typename T>
		std::vector<T*> pointers(const std::vector<std::unique_ptr<T>>& list)
		{
			std::vector<T*> result;
			for (const auto& p : list)
				result.push_back(p.get());
			return result;
		}
	}

	std::unique_ptr<AlgorithmFactory> FactoryRegistry::removeAlgorithmFactory(const AlgorithmFactory* factory)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// If the caller drops the result, the factory is destroyed after the lock is released, so
		// its destructor may use the registry.
		return removeFrom(m_algorithmFactories, factory);
	}

	std::vector<AlgorithmFactory*> FactoryRegistry::algorithmFactories() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return pointers(m_algorithmFactories);
	}

	void FactoryRegistry::addDataAnnotationFactory(std::unique_ptr<DataAnnotationFactory> factory)
	{
		if (!factory)
			return;
		std::lock_guard<std::mutex> lock(m_mutex);
		m_annotationFactories.push_back(std::move(factory));
	}

	std::unique_ptr<DataAnnotationFactory> FactoryRegistry::removeDataAnnotationFactory(const DataAnnotationFactory* factory)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return removeFrom(m_annotationFactories, factory);
	}

	std::vector<DataAnnotationFactory*> FactoryRegistry::dataAnnotationFactories() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return pointers(m_annotationFactories);
	}

	// The mutex is not recursive, so a factory that called back into the registry under the lock
	// would block itself. A factory that returns null is passed over and the next one is asked.
	std::unique_ptr<Algorithm> FactoryRegistry::instantiateAlgorithm(const std::string& name, const DataList& data) const
	{
		// Creation may run plug-in code that consults the registry itself: work on a snapshot, unlocked.
		for (AlgorithmFactory* factory : algorithmFactories())
			if (std::unique_ptr<Algorithm> algorithm = factory->instantiateAlgorithm(name, data))
				return algorithm;
		return nullptr;
	}

	void FactoryRegistry::addAlgorithmControllerFactory(std::unique_ptr<AlgorithmControllerFactory> factory)
	{
		if (!factory)
			return;
		std::lock_guard<std::mutex> lock(m_mutex);
		m_controllerFactories.push_back(std::move(factory));
	}

	std::unique_ptr<AlgorithmControllerFactory> FactoryRegistry::removeAlgorithmControllerFactory(
		const AlgorithmControllerFactory* factory)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return removeFrom(m_controllerFactories, factory);
	}

	std::vector<AlgorithmControllerFactory*> FactoryRegistry::algorithmControllerFactories() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return pointers(m_controllerFactories);
	}

	AlgorithmController* FactoryRegistry::createAlgorithmController(Algorithm* algorithm) const
	{
		if (!algorithm)
			return nullptr;
		// A controller's constructor may consult the registry (a panel that embeds another one): snapshot.
		for (AlgorithmControllerFactory* factory : algorithmControllerFactories())
			if (AlgorithmController* controller = factory->createController(algorithm))
				return controller;
		return nullptr;
	}
}
