#pragma once

#include "host/lib/ElementwiseDataComponentList.h"

namespace Ostrelan
{
	/// Base of data objects that carry one component list per frame.
	class ElementwiseDataComponentData
	{
	public:
		virtual ~ElementwiseDataComponentData() = default;

		const ElementwiseDataComponentList& elementwiseComponents() const { return m_elementwise; }
		ElementwiseDataComponentList& elementwiseComponents() { return m_elementwise; }
		/// The component list of one frame for changes (std::out_of_range for a frame outside the set).
		DataComponentList& mutableComponents(int frame) { return m_elementwise.mutableElement(frame); }

	protected:
		ElementwiseDataComponentList m_elementwise;
	};
}
