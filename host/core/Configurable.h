#pragma once

#include "host/core/Signal.h"

#include <memory>
#include <vector>

namespace Ostrelan
{
	class ParameterBase;
	class Properties;

	/// Base of every object with settings: its parameters register with it (in the order that is also
	/// the order in which they are written) and are visited by `configure` and `configuration`.
	///
	/// Copying or moving the `Configurable` part copies no registrations: the parameters of the new
	/// object, copied from those of the source, register themselves with it (see
	/// `ParameterBase::setParentFromCopy`). Assigning the `Configurable` part changes nothing: each
	/// object keeps its own parameters, which the derived class assigns.
	class Configurable
	{
	public:
		Configurable() = default;
		Configurable(const Configurable& other);
		Configurable(Configurable&& other);
		Configurable& operator=(const Configurable& other);
		Configurable& operator=(Configurable&& other);
		/// Parameters still registered (ones that outlive their owner) are released, not destroyed.
		virtual ~Configurable();

		/// Every registered parameter reads itself from the tree, in registration order; null is ignored.
		virtual void configure(const Properties* properties);
		/// Every registered parameter writes itself into the tree, in registration order; null is ignored.
		virtual void configuration(Properties* properties) const;
		/// Every registered parameter takes its default value.
		virtual void configureDefaults();

		/// Adds a parameter at the end of the list; a parameter registered with another object moves
		/// here, one already registered here stays in its place. Null is ignored.
		void registerParameter(ParameterBase* parameter);
		/// Removes a parameter registered here; anything else is ignored.
		void unregisterParameter(ParameterBase* parameter);
		/// The registered parameters in registration order.
		const std::vector<ParameterBase*>& parameters() const { return m_parameters; }

		/// Fires whenever a registered parameter fires its change signal.
		Signal<> signalParametersChanged;

	private:
		friend class ParameterBase;
		/// The object that `candidate` was copied or moved from while it is alive, else null.
		static const Configurable* copySource(const Configurable* candidate);

		std::vector<ParameterBase*> m_parameters;
		std::vector<std::shared_ptr<SignalConnection>> m_connections;
	};
}
