#pragma once

#include <memory>
#include <string>

namespace Ostrelan
{
	/// A view of settings as a flat vector of doubles, for optimisers: dim values, written by serialize,
	/// read back by deserialize (the settings announce their changes), one display name per value.
	/// A wrapper refers to the settings it wraps; they must outlive it.
	class ParameterWrapperBase
	{
	public:
		virtual ~ParameterWrapperBase() = default;
		virtual int dim() const = 0;
		/// Takes dim() values from x into the settings.
		virtual void deserialize(const double* x) = 0;
		/// Writes the settings' current values into x (dim() values).
		virtual void serialize(double* x) const = 0;
		/// Display name of value i (empty outside 0 … dim() − 1).
		virtual std::string name(int i) const = 0;
		/// A wrapper of the same settings.
		virtual std::unique_ptr<ParameterWrapperBase> clone() const = 0;
	};
}
