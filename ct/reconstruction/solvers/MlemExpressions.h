#pragma once

#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImageSet.h"

/// The fused expressions of an ordered-subset MLEM step, with R the operator's result (the Variable):
///   ratio   divideIfNotZero(max(b, 0), R)                           W = b⁺ / A_S x, 0 where A_S x = 0
///   update  select(sens == 0, x, ((s · x) · R) / sens)             x ← s · x · A_Sᵀ W / sens
/// sens is Aᵀ1 over the frames the solve uses and s the subset scale (those frames over the subset's
/// frames), read by reference so that one tree serves every subset. Voxels no ray reaches keep their value.
/// The update is defined for non-negative measurements only: a negative b (the noise of log-converted air)
/// would turn the ratio negative and, once A x nears 0 there, let the volume grow without bound, so b
/// enters the ratio clamped at 0.
namespace Ostrelan::CT::detail
{
	inline auto mlemRatio(const SharedImageSet& b)
	{
		return ImageMath::divideIfNotZero(ImageMath::Array<const SharedImageSet>(&b).max(0.0), ImageMath::Variable(1));
	}

	inline auto mlemUpdate(SharedImageSet& x, SharedImageSet& sensitivity, double& scale)
	{
		const ImageMath::Array<SharedImageSet> xs(&x);
		const ImageMath::Array<SharedImageSet> sens(&sensitivity);
		return ImageMath::select(sens == 0.0, xs, ((ImageMath::Scalar<double&>(scale) * xs) * ImageMath::Variable(1)) / sens);
	}
}
