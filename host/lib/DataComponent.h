#pragma once

#include "host/lib/DataComponentBase.h"

#include <concepts>
#include <memory>

namespace Ostrelan
{
	/// Implements clone, assign and equals of a component class T from its copy constructor, copy assignment
	/// and operator==. T derives from DataComponent<T> and overrides id().
	template <typename T>
	class DataComponent : public DataComponentBase
	{
	public:
		std::unique_ptr<DataComponentBase> clone() const override { return cloneDerived(); }

		std::unique_ptr<T> cloneDerived() const { return std::make_unique<T>(static_cast<const T&>(*this)); }

		bool assign(const DataComponentBase& other) override
		{
			const T* o = dynamic_cast<const T*>(&other);
			if (!o)
				return false;
			if (o != this)
				static_cast<T&>(*this) = *o;
			return true;
		}

		bool equals(const DataComponentBase& other) const override
		{
			const T* o = dynamic_cast<const T*>(&other);
			if (!o)
				return false;
			if constexpr (std::equality_comparable<T>)
				return static_cast<const T&>(*this) == *o;
			else
				return o == this;
		}
	};
}
