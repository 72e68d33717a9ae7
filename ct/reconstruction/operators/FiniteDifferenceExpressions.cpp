/*
 * Builds the forward-difference stencils and their transpose as image expressions and hands them
 * to evaluateStencil. The number of axes of the one-channel image u selects the expression in both
 * directions, and any count outside 1 to 3 fails with a reason.
 */
#include "ct/reconstruction/operators/FiniteDifferenceExpressions.h"

#include "ct/reconstruction/operators/StencilEvaluation.h"

namespace Ostrelan::CT::detail
{
	namespace
	{
		/// The plain read of the input frame: converted values, nearest, and 0 outside the image.
		using InputLeaf = ImageMath::Array<const SharedImage, void, 0>;

		// The zero border is what makes the two directions exact transposes. A row 3, 5, 9 has the
		// forward differences 2, 4, -9, the last being 0 - 9; the transpose maps these to -2, -2,
		// 13.
		InputLeaf inputLeaf(const SharedImage& image)
		{
			return InputLeaf(&image, false, ImageMath::MagFilter::Nearest, ImageMath::Wrap::ClampToBorder, {0.f, 0.f, 0.f, 0.f});
		}

		/// One term of the transpose: g_k read one step back along axis k, minus g_k.
		auto adjointTerm(const InputLeaf& g, int k)
		{
			// Channel k of g holds the differences along axis k, so the same index picks both the
			// channel and the direction of the shift.
			const size_t channel = size_t(k);
			return shiftedLeaf(g, k == 0 ? -1 : 0, k == 1 ? -1 : 0, k == 2 ? -1 : 0).channelSwizzle({channel}) - g.channelSwizzle({channel});
		}
	}

	bool evaluateForwardDifferences(const SharedImage& u, SharedImage& g, std::string& why)
	{
		const InputLeaf x = inputLeaf(u);
		switch (u.descriptor().dimension())
		{
			case 1:
				return evaluateStencil(u, g, shiftedLeaf(x, 1, 0, 0) - x, why);
			case 2:
				return evaluateStencil(u, g, ImageMath::combineChannels(shiftedLeaf(x, 1, 0, 0), shiftedLeaf(x, 0, 1, 0)) - x.streamChannels(2), why);
			case 3:
				return evaluateStencil(u, g,
					ImageMath::combineChannels(shiftedLeaf(x, 1, 0, 0), shiftedLeaf(x, 0, 1, 0), shiftedLeaf(x, 0, 0, 1)) - x.streamChannels(3), why);
		}
		why = "the input has no axes";
		return false;
	}

	bool evaluateAdjointDifferences(const SharedImage& g, SharedImage& u, std::string& why)
	{
		const InputLeaf x = inputLeaf(g);
		// The axes are counted on the output, because g's channel count must follow from u and not
		// the other way round.
		switch (u.descriptor().dimension())
		{
			case 1:
				return evaluateStencil(g, u, adjointTerm(x, 0), why);
			case 2:
				return evaluateStencil(g, u, adjointTerm(x, 0) + adjointTerm(x, 1), why);
			case 3:
				return evaluateStencil(g, u, (adjointTerm(x, 0) + adjointTerm(x, 1)) + adjointTerm(x, 2), why);
		}
		why = "the output has no axes";
		return false;
	}
}
