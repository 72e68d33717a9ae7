#pragma once

namespace Ostrelan
{
	/// Common base of the host's factories (algorithms, data annotations), so that registries can keep
	/// them side by side and delete them through the base.
	class FactoryBase
	{
	public:
		virtual ~FactoryBase() = default;
	};
}
