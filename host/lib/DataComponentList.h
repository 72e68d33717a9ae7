#pragma once

#include "host/core/Signal.h"
#include "host/lib/DataComponentBase.h"

#include <memory>
#include <typeinfo>
#include <vector>

namespace Ostrelan
{
	class Data;

	/// An ordered list of data components owned by a data object (or by one of its frames).
	/// Look-up is by exact dynamic type. At most one component of each type is kept: adding a component of a
	/// type already present assigns its content into the present one.
	class DataComponentList
	{
	public:
		explicit DataComponentList(const Data* owner = nullptr);
		/// Deep copy of the components; the copy has no owner until setOwner is called.
		DataComponentList(const DataComponentList& other);
		/// Same as assign(other).
		DataComponentList& operator=(const DataComponentList& other);
		~DataComponentList();

		/// The data object given to components with a parent interface.
		const Data* owner() const { return m_owner; }
		/// Changes the owner and hands it to every component with a parent interface.
		void setOwner(const Data* owner);

		int size() const { return int(m_components.size()); }
		bool empty() const { return m_components.empty(); }
		DataComponentBase* at(int i) const;
		std::vector<DataComponentBase*> all() const;

		/// The first component whose dynamic type is exactly T, or null.
		template <typename T>
		T* get() const
		{
			return static_cast<T*>(find(typeid(T)));
		}
		/// The component of type T; a default one is created and added first when absent.
		template <typename T>
		T* getOrCreate()
		{
			if (T* c = get<T>())
				return c;
			return add<T>(std::make_unique<T>());
		}
		/// Adds a component and returns the one kept in the list: an existing component of the same type
		/// (for Python-side components: of the same id) receives the content and is returned, the new one is
		/// discarded; otherwise the new component gets the owner (when it has a parent interface), is appended
		/// and the list announces the change. A null component adds nothing and gives null.
		template <typename T>
		T* add(std::unique_ptr<T> component)
		{
			return static_cast<T*>(addBase(std::unique_ptr<DataComponentBase>(std::move(component))));
		}
		DataComponentBase* addBase(std::unique_ptr<DataComponentBase> component);

		/// Makes this list a copy of other: components of a type present in both are assigned in place,
		/// missing ones are cloned in, others are removed. Announces one change.
		void assign(const DataComponentList& other);
		/// Removes (and destroys) a component of the list; false when it is not in the list.
		bool remove(const DataComponentBase* component);
		/// Removes the component of type T; false when there is none.
		template <typename T>
		bool remove()
		{
			return remove(get<T>());
		}
		/// Hands a component of the list over to the caller; null when it is not in the list.
		std::unique_ptr<DataComponentBase> take(const DataComponentBase* component);
		void clear();

		/// Whether both lists hold equal components in the same order.
		bool equals(const DataComponentList& other) const;

		/// Emitted after components were added, removed or replaced.
		Signal<> signalComponentsChanged;

	private:
		DataComponentBase* find(const std::type_info& type) const;
		void adopt(DataComponentBase& component) const;

		const Data* m_owner = nullptr;
		std::vector<std::unique_ptr<DataComponentBase>> m_components;
	};
}
