/*
 * Carries a data item through an operation: process(DataItem&) does the work, and the overloads
 * for single sets wrap their argument as the element "data" and call it. An active element goes to
 * the hook for its type, and what the hook returns replaces the element's content. Image elements
 * must also pass the processing policy and are brought to the computing device before their hook
 * runs. Settings live in the members and are carried along by copying and assignment.
 */
#include "host/ml/Operation.h"

#include "host/core/Log.h"
#include "host/lib/Data.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan::ML
{
	Operation::Operation(std::string name, ProcessingPolicy policy)
		: m_name(std::move(name))
		, m_policy(policy)
	{
	}

	// The generator state is copied too, so a copy draws the same random numbers as its source
	// from here on; reseed one of them where they must differ.
	Operation::Operation(const Operation& other)
		: Configurable(other)
		, m_name(other.m_name)
		, m_policy(other.m_policy)
		, m_activeFields(other.m_activeFields)
		, m_errorOnUnexpectedBehaviour(other.m_errorOnUnexpectedBehaviour)
		, m_device(other.m_device)
		, m_random(other.m_random)
		, m_recordIdentifier(other.m_recordIdentifier)
	{
	}

	// Moving the base first takes only the Configurable part of other, so the members below can
	// still be read from it. The name is copied, and a moved-from operation keeps it.
	Operation::Operation(Operation&& other)
		: Configurable(std::move(other))
		, m_name(other.m_name)
		, m_policy(other.m_policy)
		, m_activeFields(std::move(other.m_activeFields))
		, m_errorOnUnexpectedBehaviour(other.m_errorOnUnexpectedBehaviour)
		, m_device(other.m_device)
		, m_random(other.m_random)
		, m_recordIdentifier(std::move(other.m_recordIdentifier))
	{
	}

	Operation& Operation::operator=(const Operation& other)
	{
		if (this != &other)
		{
			Configurable::operator=(other);
			m_name = other.m_name;
			m_policy = other.m_policy;
			m_activeFields = other.m_activeFields;
			m_errorOnUnexpectedBehaviour = other.m_errorOnUnexpectedBehaviour;
			m_device = other.m_device;
			m_random = other.m_random;
			m_recordIdentifier = other.m_recordIdentifier;
		}
		return *this;
	}

	// Moving is plain copying here: the source keeps its settings, and only the copy assignment
	// needs extending when a member is added.
	Operation& Operation::operator=(Operation&& other)
	{
		return *this = static_cast<const Operation&>(other);
	}

	Operation::~Operation() = default;

	std::shared_ptr<SharedImageSet> Operation::process(std::unique_ptr<SharedImageSet> images)
	{
		return process(std::shared_ptr<SharedImageSet>(std::move(images)));
	}

	std::shared_ptr<SharedImageSet> Operation::process(std::shared_ptr<SharedImageSet> images)
	{
		DataItem item;
		item.set("data", std::make_unique<ImageElement>(std::move(images)));
		process(item);
		// The cast relies on process(DataItem&) leaving an element of the same kind under "data".
		// If the active fields do not include "data", the input set comes back unprocessed.
		auto* element = static_cast<ImageElement*>(item.get("data"));
		return element ? element->sis() : nullptr;
	}

	std::shared_ptr<BoundingBoxSet> Operation::process(std::shared_ptr<BoundingBoxSet> boxes)
	{
		DataItem item;
		item.set("data", std::make_unique<BoundingBoxElement>(std::move(boxes)));
		process(item);
		auto* element = static_cast<BoundingBoxElement*>(item.get("data"));
		return element ? element->content() : nullptr;
	}

	std::shared_ptr<KeypointSet> Operation::process(std::shared_ptr<KeypointSet> points)
	{
		DataItem item;
		item.set("data", std::make_unique<KeypointsElement>(std::move(points)));
		process(item);
		auto* element = static_cast<KeypointsElement*>(item.get("data"));
		return element ? element->content() : nullptr;
	}

	// Dereferences the element's set under the default policy, so the caller must have ruled out a
	// null set first.
	bool Operation::imageElementSelected(const SISBasedElement& element) const
	{
		if (m_policy == Everything)
			return true;
		return !element.isTarget() && element.sis()->modality() != Data::LabelMap;
	}

	void Operation::process(DataItem& item)
	{
		// Runs before the loop and gets the whole item, so the active-field selection is not
		// applied to it; an override has to call isActiveField itself.
		processTensors(item);
		for (const auto& [field, element] : item.elements())
		{
			if (!isActiveField(field))
				continue;
			switch (element->type())
			{
				case ElementType::Image:
				{
					auto& images = static_cast<ImageElement&>(*element);
					if (!images.sis() || !imageElementSelected(images))
						break;
					prepareImages(*images.sis());
					images.setSis(processImages(images.sis()));
					break;
				}
				// Vector sets skip both the policy and prepareImages, so a processVectors override
				// cannot count on their data having been brought to the device.
				case ElementType::Vector:
				{
					auto& vectors = static_cast<VectorElement&>(*element);
					if (vectors.sis())
						vectors.setSis(processVectors(vectors.sis()));
					break;
				}
				case ElementType::Keypoints:
				{
					auto& points = static_cast<KeypointsElement&>(*element);
					if (points.content())
						points.setContent(processPoints(points.content()));
					break;
				}
				case ElementType::BoundingBoxes:
				{
					auto& boxes = static_cast<BoundingBoxElement&>(*element);
					if (boxes.content())
						boxes.setContent(processBoxes(boxes.content()));
					break;
				}
			}
		}
	}

	bool Operation::checkRequiredItemsTypes(const DataItem&) const
	{
		return true;
	}

	bool Operation::configure(const Properties& properties)
	{
		// Problems with a parameter reach the caller as exceptions, not through the return value,
		// which is true whenever this version returns.
		Configurable::configure(&properties);
		return true;
	}

	Properties Operation::configuration() const
	{
		Properties properties;
		Configurable::configuration(&properties);
		return properties;
	}

	void Operation::throwOperationError(const std::string& message) const
	{
		throw OperationException(message);
	}

	void Operation::warnOperationUnexpectedBehaviour(const std::string& message) const
	{
		if (m_errorOnUnexpectedBehaviour)
			throw OperationException(message);
		LOG_WARN("ML." + logDomain(), message);
	}

	bool Operation::useGPU(const SharedImageSet*) const
	{
		return m_device == ComputingDevice::GPU && GL::hasCurrentContext();
	}

	// Changes the frames of the set it is given, although the method is const. On the CPU path the
	// caller's own set therefore loses its GPU copies, even if the hook then returns a new set.
	void Operation::prepareImages(SharedImageSet& images) const
	{
		if (m_device == ComputingDevice::GPU)
		{
			if (GL::hasCurrentContext())
				images.uploadGl();
			return;
		}
		// The CPU path refuses operands that live only on the GPU: bring the memory copies up to date
		// first, then drop the GPU copies so that they cannot go stale.
		for (int i = 0; i < images.size(); ++i)
		{
			SharedImage* image = images.get(i);
			if (!image)
				continue;
			image->syncMem();
			image->makeExclusive(Image::Memory);
		}
	}
}
