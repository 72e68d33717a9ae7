#pragma once

#include "host/core/Configurable.h"
#include "host/core/Signal.h"

#include <memory>
#include <string>

namespace Ostrelan
{
	/// Base of every data component (a Configurable): a piece of typed information attached to a data object (set-wide) or
	/// to one frame of an image set.
	class DataComponentBase : public Configurable
	{
	public:
		DataComponentBase() = default;
		// Copies carry no connections: receivers connected to the original stay with it.
		DataComponentBase(const DataComponentBase& other)
			: Configurable(other)
		{
		}
		DataComponentBase& operator=(const DataComponentBase& other)
		{
			Configurable::operator=(other);
			return *this;
		}
		~DataComponentBase() override = default;

		/// The component's type id, by which the factory re-creates it.
		virtual std::string id() const = 0;
		/// A copy of the same dynamic type.
		virtual std::unique_ptr<DataComponentBase> clone() const = 0;
		/// Copies the content of another component of the same type; false (and nothing changed) otherwise.
		virtual bool assign(const DataComponentBase& other) = 0;
		/// Whether another component has the same type and content.
		virtual bool equals(const DataComponentBase& other) const = 0;

		/// Emitted by a component when its content changed.
		Signal<> signalChanged;
	};
}
