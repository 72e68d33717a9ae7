#pragma once

#include "host/core/Configurable.h"
#include "host/core/Properties.h"
#include "host/core/RandomGenerator.h"
#include "host/ml/DataElement.h"
#include "host/ml/Exceptions.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::ML
{
	/// Where an operation computes.
	enum class ComputingDevice : int
	{
		/// Images are brought up to date in memory before processing and their GPU copies released.
		CPU = 0,
		/// Frames are uploaded before processing when a GL context is current on the calling thread.
		GPU = 1
	};

	/// A step of a machine-learning data pipeline: it transforms the elements of a data item.
	///
	/// Its settings are parameters registered with it (usually `AdvancedParameter`s constructed with the
	/// operation as owner). `process(DataItem&)` visits the item's elements in name order, skips those
	/// outside the active-field selection and hands each element to the hook of its kind:
	/// `processImages` for images (which ones, by the processing policy), `processPoints`,
	/// `processBoxes`, `processVectors`; every hook passes its input through unless a subclass overrides
	/// it, and the element then holds what the hook returned.
	///
	/// Copies and moves register their own copies of the parameters; a copy never refers back to the
	/// operation it came from.
	class Operation : public Configurable
	{
	public:
		enum ProcessingPolicy : int
		{
			/// Image elements that are neither targets nor label maps.
			EverythingButLabels = 0,
			/// Every image element.
			Everything = 1
		};

		explicit Operation(std::string name, ProcessingPolicy policy = EverythingButLabels);
		Operation(const Operation& other);
		Operation(Operation&& other);
		/// Takes over the settings (name, policy, active fields, flag, device, generator state, record
		/// identifier); the parameters are the derived class's to assign.
		Operation& operator=(const Operation& other);
		Operation& operator=(Operation&& other);
		~Operation() override;

		/// The name the operation was constructed with (usually its class name).
		const std::string& name() const { return m_name; }
		/// The text after "ML." in the operation's log categories.
		virtual std::string logDomain() const { return m_name; }

		/// Runs the operation on a single image set (as the element "data" of an item) and returns the
		/// processed set.
		virtual std::shared_ptr<SharedImageSet> process(std::unique_ptr<SharedImageSet> images);
		virtual std::shared_ptr<BoundingBoxSet> process(std::shared_ptr<BoundingBoxSet> boxes);
		virtual std::shared_ptr<KeypointSet> process(std::shared_ptr<KeypointSet> points);
		virtual std::shared_ptr<SharedImageSet> process(std::shared_ptr<SharedImageSet> images);
		/// Processes the item in place.
		virtual void process(DataItem& item);
		/// Whether the item holds what the operation needs; true unless a subclass says otherwise.
		virtual bool checkRequiredItemsTypes(const DataItem& item) const;

		using Configurable::configuration;
		using Configurable::configure;
		/// Reads every registered parameter; a `ParamException` of a parameter passes to the caller.
		virtual bool configure(const Properties& properties);
		/// Every registered parameter written into a new tree.
		virtual Properties configuration() const;

		virtual void setProcessingPolicy(ProcessingPolicy policy) { m_policy = policy; }
		ProcessingPolicy processingPolicy() const { return m_policy; }
		virtual void seedRandomEngine(unsigned int seed) { m_random.reseed(seed); }
		Random::Generator& randomGenerator() { return m_random; }
		virtual void setComputingDevice(ComputingDevice device) { m_device = device; }
		ComputingDevice computingDevice() const { return m_device; }
		virtual void setErrorOnUnexpectedBehaviour(bool error) { m_errorOnUnexpectedBehaviour = error; }
		bool errorOnUnexpectedBehaviour() const { return m_errorOnUnexpectedBehaviour; }
		/// True when the operation leaves its input untouched (it only reads it).
		virtual bool doesNotModifyInput() const { return false; }
		virtual bool supportsInversion() const { return false; }
		virtual void setRecordIdentifier(const std::string& identifier) { m_recordIdentifier = identifier; }
		const std::string& recordIdentifier() const { return m_recordIdentifier; }

		/// The names of the elements the operation works on; none means all.
		void setActiveFields(std::optional<std::unordered_set<std::string>> fields) { m_activeFields = std::move(fields); }
		const std::optional<std::unordered_set<std::string>>& activeFields() const { return m_activeFields; }
		/// Whether an element of that name is worked on.
		bool isActiveField(const std::string& field) const { return !m_activeFields || m_activeFields->count(field) > 0; }

		/// Reports a failure that ends the current work: throws an `OperationException` with the text.
		[[noreturn]] void throwOperationError(const std::string& message) const;
		/// Reports something unexpected that need not stop the work: a warning (level 3, "ML." + log
		/// domain), or an `OperationException` when the operation is set to treat it as an error.
		void warnOperationUnexpectedBehaviour(const std::string& message) const;

	protected:
		virtual std::shared_ptr<SharedImageSet> processImages(std::shared_ptr<SharedImageSet> images) { return images; }
		virtual std::shared_ptr<BoundingBoxSet> processBoxes(std::shared_ptr<BoundingBoxSet> boxes) { return boxes; }
		virtual std::shared_ptr<KeypointSet> processPoints(std::shared_ptr<KeypointSet> points) { return points; }
		virtual std::shared_ptr<SharedImageSet> processVectors(std::shared_ptr<SharedImageSet> vectors) { return vectors; }
		/// This layer has no tensor elements: the item passes through.
		virtual void processTensors(DataItem& item) { (void)item; }
		/// Whether images are processed on the GPU: the device is the GPU and a GL context is current.
		virtual bool useGPU(const SharedImageSet* images) const;
		virtual bool allowChannelBatchOnGPU() const { return true; }

		/// Brings the images to the computing device (see `ComputingDevice`).
		void prepareImages(SharedImageSet& images) const;

	private:
		/// Whether the policy lets the image element through.
		bool imageElementSelected(const SISBasedElement& element) const;

		std::string m_name;
		ProcessingPolicy m_policy = EverythingButLabels;
		std::optional<std::unordered_set<std::string>> m_activeFields;
		bool m_errorOnUnexpectedBehaviour = false;
		ComputingDevice m_device = ComputingDevice::CPU;
		Random::Generator m_random;
		std::string m_recordIdentifier;
	};
}
