#pragma once

#include "host/imagemath/GlExprInterface.h"
#include "host/lib/ImageDescriptor.h"

#include <optional>
#include <vector>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::ImageMath::internal
{
	/// Merges the descriptors of several operands into one: the grid, spacing and value mapping of the
	/// first operand that is an image (not a 1 x 1 x 1 constant), the channels added up, and the forced pixel
	/// type, or else the common pixel type (double when the operands differ). With strict, operands whose
	/// grids differ from the chosen one leave it unchanged but are reported in the log.
	ImageDescriptor combineImageDescriptors(const std::vector<ImageDescriptor>& descriptors, bool strict, std::optional<PixelType> pixelType);

	/// True when some leaf of the expression reads the set; the first such leaf's GL side goes to found.
	bool containsOutputImage(const GlExprInterface& expr, const SharedImageSet& set, const GlExprInterface** found = nullptr);

	/// The node's children, each wrapper that only passes its single child through (prints the same text)
	/// replaced by what it wraps.
	std::vector<const GlExprInterface*> getChildrenNoOpNodes(const GlExprInterface& node);

	/// The image leaves whose element type is known only at run time, in tree order.
	std::vector<const GlExprInterface*> getVoidArrays(const GlExprInterface& expr);
}
