#pragma once

#include "host/gl/AbstractInclude.h"
#include "host/gl/MultiAbstractInclude.h"

namespace Ostrelan::GL
{
	/// Base of objects that programs include (T is the derived class); createMultiInclude(name) makes an
	/// include of the object (see AbstractInclude).
	template <typename T>
	class MultiIncludable : public AbstractInclude
	{
	protected:
		MultiIncludable() = default;
		MultiIncludable(const MultiIncludable&) = default;
		MultiIncludable& operator=(const MultiIncludable&) = default;
		~MultiIncludable() override = default;
	};
}
