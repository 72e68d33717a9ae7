#pragma once

namespace Ostrelan
{
	class Data;

	/// Implemented by components that need to know the data object that holds them. A component list gives
	/// a component its owner before it appends it.
	class DataComponentWithParentInterface
	{
	public:
		DataComponentWithParentInterface() = default;
		// The parent belongs to the holder, not to the content: copies start without one and assignments
		// keep their own.
		DataComponentWithParentInterface(const DataComponentWithParentInterface&) {}
		DataComponentWithParentInterface& operator=(const DataComponentWithParentInterface&) { return *this; }
		virtual ~DataComponentWithParentInterface() = default;
		virtual void setParentData(const Data* parent) { m_parentData = parent; }
		const Data* parentData() const { return m_parentData; }

	private:
		const Data* m_parentData = nullptr;
	};
}
