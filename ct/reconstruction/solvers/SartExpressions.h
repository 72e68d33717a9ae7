#pragma once

#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImageSet.h"

/// The fused expressions of an ordered-subset SART step. With W the two-channel subset window (channel 0
/// the residual, channel 1 the row sums), V the column sums and s the subset scale:
///   forward input    combine(x, 1)                                  one projection gives A_S x and A_S 1
///   forward update   combine(R.0 − b, R.1)                          W = (A_S x − b_S, A_S 1)
///   backward input   divideIfNotZero(W.0, W.1)                      the row-normalised residual
///   backward update  x − s · divideIfNotZero(R, V)                  R = A_Sᵀ(backward input)
/// R is the operator's result (the Variable). Divisions by an empty row or column give 0, so such pixels add
/// nothing and such voxels keep their value.
namespace Ostrelan::CT::detail
{
	inline auto sartForwardInput(const ImageMath::Array<SharedImageSet>& x)
	{
		return ImageMath::combineChannels(x, ImageMath::Scalar<double>(1.0));
	}

	inline auto sartForwardUpdate(const SharedImageSet& b)
	{
		const ImageMath::Variable result(2);
		return ImageMath::combineChannels(result.channelSwizzle({0}) - ImageMath::Array<const SharedImageSet>(&b), result.channelSwizzle({1}));
	}

	inline auto sartBackwardInput(SharedImageSet& window)
	{
		const ImageMath::Array<SharedImageSet> w(&window);
		return ImageMath::divideIfNotZero(w.channelSwizzle({0}), w.channelSwizzle({1}));
	}

	inline auto sartBackwardUpdate(const ImageMath::Array<SharedImageSet>& x, double& scale, SharedImageSet& columnSums)
	{
		return x - ImageMath::Scalar<double&>(scale) *
					   ImageMath::divideIfNotZero(ImageMath::Variable(1), ImageMath::Array<SharedImageSet>(&columnSums));
	}
}
