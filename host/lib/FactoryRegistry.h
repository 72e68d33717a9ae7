#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Ostrelan
{
	class Algorithm;
	class AlgorithmController;
	class AlgorithmControllerFactory;
	class AlgorithmFactory;
	class DataAnnotationFactory;
	class DataList;

	/// The process-wide list of the factories that plug-ins (and the host itself) registered. Algorithms
	/// are looked up by full id through the algorithm factories in list order.
	class FactoryRegistry
	{
	public:
		static FactoryRegistry& get();

		FactoryRegistry();
		FactoryRegistry(const FactoryRegistry&) = delete;
		FactoryRegistry& operator=(const FactoryRegistry&) = delete;
		~FactoryRegistry();

		/// Takes ownership; null is ignored.
		void addAlgorithmFactory(std::unique_ptr<AlgorithmFactory> factory);
		/// Takes ownership and puts the factory before all others, so that its entries win look-ups.
		void addAlgorithmFactoryToFront(std::unique_ptr<AlgorithmFactory> factory);
		/// Hands a registered factory back (for unloading a plug-in); null when it is not registered.
		std::unique_ptr<AlgorithmFactory> removeAlgorithmFactory(const AlgorithmFactory* factory);
		std::vector<AlgorithmFactory*> algorithmFactories() const;

		void addDataAnnotationFactory(std::unique_ptr<DataAnnotationFactory> factory);
		std::unique_ptr<DataAnnotationFactory> removeDataAnnotationFactory(const DataAnnotationFactory* factory);
		std::vector<DataAnnotationFactory*> dataAnnotationFactories() const;

		/// Takes ownership; null is ignored. Factories are asked in the order they were added.
		void addAlgorithmControllerFactory(std::unique_ptr<AlgorithmControllerFactory> factory);
		/// Hands a registered factory back (for unloading a plug-in); null when it is not registered.
		std::unique_ptr<AlgorithmControllerFactory> removeAlgorithmControllerFactory(const AlgorithmControllerFactory* factory);
		std::vector<AlgorithmControllerFactory*> algorithmControllerFactories() const;

		/// The algorithm registered under the full id, made on the data, from the first factory that has
		/// the id and accepts the data; null otherwise.
		std::unique_ptr<Algorithm> instantiateAlgorithm(const std::string& name, const DataList& data) const;

		/// The controller of the algorithm from the first controller factory (in registration order) that
		/// makes one; the caller owns it. Null for a null algorithm or when no factory has a controller.
		AlgorithmController* createAlgorithmController(Algorithm* algorithm) const;

	private:
		mutable std::mutex m_mutex;
		std::vector<std::unique_ptr<AlgorithmFactory>> m_algorithmFactories;
		std::vector<std::unique_ptr<DataAnnotationFactory>> m_annotationFactories;
		std::vector<std::unique_ptr<AlgorithmControllerFactory>> m_controllerFactories;
	};
}
