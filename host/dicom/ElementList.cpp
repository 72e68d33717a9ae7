/*
 * Keeps non-owning pointers in declaration order; removing an element that is not listed does
 * nothing.
 */
#include "host/dicom/ElementList.h"

#include <algorithm>

namespace Ostrelan::Dicom
{
	ElementList::~ElementList() = default;

	void ElementList::addElement(ElementBase* element) { m_elements.push_back(element); }

	void ElementList::removeElement(ElementBase* element) { std::erase(m_elements, element); }
}
