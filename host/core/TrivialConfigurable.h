#pragma once

#include "host/core/Configurable.h"
#include "host/core/Properties.h"

namespace Ostrelan::detail
{
	/// A `Configurable` whose whole state is one free-form `Properties` block: `configure` keeps a copy
	/// of the given tree and `configuration` gives that copy back, so it returns exactly the last block
	/// it was given. Null trees are ignored.
	class TrivialConfigurable : public Configurable
	{
	public:
		TrivialConfigurable() = default;
		~TrivialConfigurable() override;

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		const Properties& properties() const { return m_properties; }

	private:
		Properties m_properties;
	};
}
