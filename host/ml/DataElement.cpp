/*
 * Implements the elements that a DataItem owns by name, with copying as the main concern. Copying
 * an item calls clone() on each element, and a clone duplicates the content behind the shared
 * pointer and carries the target tag over. Elements without content are allowed: their batch size
 * is 0 and their clones have no content either.
 */
#include "host/ml/DataElement.h"

#include "host/lib/SharedImageSet.h"

namespace Ostrelan::ML
{
	KeypointSet::KeypointSet(std::vector<Frame> frames, int dimension)
		: m_frames(std::move(frames))
	{
		// A dimension other than 2 or 3 is refused without a report, and the set keeps the member
		// default of 2.
		setDimension(dimension);
	}

	bool KeypointSet::setDimension(int dimension)
	{
		if (dimension != 2 && dimension != 3)
			return false;
		m_dimension = dimension;
		return true;
	}

	SISBasedElement::SISBasedElement(std::shared_ptr<SharedImageSet> images)
		: m_images(std::move(images))
	{
	}

	int SISBasedElement::batchSize() const
	{
		return m_images ? m_images->size() : 0;
	}

	int SISBasedElement::dimension() const
	{
		if (!m_images)
			return 2;
		for (int i = 0; i < m_images->size(); ++i)
			if (m_images->get(i)->dimensions().z() > 1)
				return 3;
		return 2;
	}

	void SISBasedElement::copyInto(SISBasedElement& target) const
	{
		target.tagAsTarget(isTarget());
		// Without images the target's content is left alone; the clone methods pass a new element,
		// whose content is null.
		if (m_images)
			target.m_images = std::shared_ptr<SharedImageSet>(m_images->clone());
	}

	std::unique_ptr<DataElement> ImageElement::clone() const
	{
		auto copy = std::make_unique<ImageElement>();
		copyInto(*copy);
		return copy;
	}

	std::unique_ptr<DataElement> VectorElement::clone() const
	{
		auto copy = std::make_unique<VectorElement>();
		copyInto(*copy);
		return copy;
	}

	KeypointsElement::KeypointsElement(std::shared_ptr<KeypointSet> points)
		: m_points(std::move(points))
	{
	}

	std::unique_ptr<DataElement> KeypointsElement::clone() const
	{
		// The set itself is copied, since sharing the pointer would make edits of one element show
		// in the other.
		auto copy = std::make_unique<KeypointsElement>(m_points ? std::make_shared<KeypointSet>(*m_points) : nullptr);
		copy->tagAsTarget(isTarget());
		return copy;
	}

	BoundingBoxElement::BoundingBoxElement(std::shared_ptr<BoundingBoxSet> boxes)
		: m_boxes(std::move(boxes))
	{
	}

	std::unique_ptr<DataElement> BoundingBoxElement::clone() const
	{
		auto copy = std::make_unique<BoundingBoxElement>(m_boxes ? std::make_shared<BoundingBoxSet>(*m_boxes) : nullptr);
		copy->tagAsTarget(isTarget());
		return copy;
	}

	DataItem::DataItem(const DataItem& other)
	{
		for (const auto& [name, element] : other.m_elements)
			m_elements.emplace(name, element->clone());
	}

	DataItem& DataItem::operator=(const DataItem& other)
	{
		if (this != &other)
		{
			// All clones are made before m_elements is replaced, so a clone that throws leaves
			// this item unchanged.
			DataItem copy(other);
			m_elements = std::move(copy.m_elements);
		}
		return *this;
	}

	DataElement* DataItem::get(const std::string& name) const
	{
		auto it = m_elements.find(name);
		return it == m_elements.end() ? nullptr : it->second.get();
	}

	void DataItem::set(const std::string& name, std::unique_ptr<DataElement> element)
	{
		if (!element)
		{
			m_elements.erase(name);
			return;
		}
		m_elements[name] = std::move(element);
	}

	std::unique_ptr<DataElement> DataItem::pop(const std::string& name)
	{
		auto it = m_elements.find(name);
		if (it == m_elements.end())
			return nullptr;
		// Moved out first, so that erase destroys only an empty pointer.
		auto element = std::move(it->second);
		m_elements.erase(it);
		return element;
	}
}
