#include "ct/reconstruction/problems/ResidualAssignment.h"

#include "host/core/Log.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT::detail
{
	namespace
	{
		/// The pixel type of the CPU copy of the set's focused image (half floats are kept as float).
		PixelType cpuPixelType(const SharedImageSet& set)
		{
			const SharedImage* focus = set.get(-1);
			const PixelType type = focus ? focus->descriptor().pixelType : PixelType::Float;
			return type == PixelType::HFloat ? PixelType::Float : type;
		}

		/// out receives combine(out leaf, operand leaf) on its selected frames. A float target of another
		/// pixel type than the operand reads the operand through a leaf of the operand's own element type.
		template <typename Combine>
		bool assignWithOperand(SharedImageSet& out, const SharedImageSet& operand, Combine combine)
		{
			const PixelType outType = cpuPixelType(out);
			const PixelType operandType = cpuPixelType(operand);
			if (outType == operandType)
			{
				ImageMath::Array<SharedImageSet> target(&out);
				return target.tryAssign(combine(target, ImageMath::Array<const SharedImageSet>(&operand)));
			}
			if (outType != PixelType::Float)
			{
				LOG_ERROR("CT.Functional", "Images of pixel type " << pixelTypeName(operandType) << " cannot be combined into a set of pixel type "
																   << pixelTypeName(outType) << "; use a float set.");
				return false;
			}
			ImageMath::Array<SharedImageSet, float, 0> target(&out);
			bool written = false;
			const bool known = dispatchPixelType(operandType, [&](auto tag) {
				using T = decltype(tag);
				written = target.tryAssign(combine(target, ImageMath::Array<const SharedImageSet, T, 0>(&operand)));
			});
			return known && written;
		}
	}

	bool copyInto(const SharedImageSet& from, SharedImageSet& out)
	{
		return assignWithOperand(out, from, [](const auto&, const auto& operand) { return operand; });
	}

	bool subtractFrom(SharedImageSet& out, const SharedImageSet& b)
	{
		return assignWithOperand(out, b, [](const auto& target, const auto& operand) { return target - operand; });
	}
}
