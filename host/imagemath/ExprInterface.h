#pragma once

#include "host/imagemath/DeviceStrategy.h"
#include "host/lib/ImageDescriptor.h"

namespace Ostrelan::ImageMath
{
	/// What an expression node computes: the descriptor of its result, how many images it ranges over and
	/// where it can be evaluated. Every node implements it; none of the operations changes the node.
	class ExprInterface
	{
	public:
		virtual ~ExprInterface() = default;
		/// Descriptor of the node's result (pixel type, extents, channels).
		virtual ImageDescriptor imgDesc() const = 0;
		/// 0 for a constant, 1 for a single image, the set's size for an image set; a node with several
		/// operands reports the largest.
		virtual int numImgs() const = 0;
		virtual DeviceStrategy deviceStrategy() const = 0;
	};
}
