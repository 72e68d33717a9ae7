#pragma once

#include <vector>

class DcmItem;

namespace Ostrelan::Dicom
{
	class ElementBase;

	/// Something that DICOM elements are bound to: a dataset or sequence item, and the list of elements
	/// declared on it in declaration order. Elements add themselves when constructed and leave when
	/// destroyed.
	class ElementList
	{
	public:
		ElementList() = default;
		ElementList(const ElementList&) = delete;
		ElementList& operator=(const ElementList&) = delete;
		virtual ~ElementList();

		/// The dataset or item the elements read from.
		virtual DcmItem& dataset() = 0;

		const std::vector<ElementBase*>& elements() const { return m_elements; }
		void addElement(ElementBase* element);
		void removeElement(ElementBase* element);

	private:
		std::vector<ElementBase*> m_elements;
	};
}
