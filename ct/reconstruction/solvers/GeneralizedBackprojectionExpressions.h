#pragma once

#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImageSet.h"

#include <array>

/// The expressions of the generalized backprojection, with R the operator's result (the Variable):
///   accumulate     x + R                                   each subset's backprojection adds to x
///   ball           |(i, j, k) − centre| < 2                a ball of radius 2 voxels (voxel indices)
///   normalisation  divideIfNotZero(x, N / n)               x · n / N, 0 where N (= Aᵀ1) is 0
namespace Ostrelan::CT::detail
{
	inline auto backprojectionAccumulation(SharedImageSet& x)
	{
		const std::shared_ptr<SharedImage> focused = x.getShared(-1);
		return ImageMath::Array<SharedImageSet>(&x) + ImageMath::Variable(focused ? focused->descriptor().channels : 1);
	}

	/// 1 inside the ball of radius 2 around centre (in voxel indices of x's frames), 0 outside; a voxel at
	/// distance exactly 2 is outside.
	inline auto centreBall(const SharedImageSet& x, const std::array<double, 3>& centre)
	{
		const auto offset = ImageMath::makeCoordinates(x, ImageMath::CoordinateType::Pixel) - ImageMath::ChannelWiseScalar<double, 3>(centre);
		return offset.length() < 2.0;
	}

	inline auto backprojectionNormalisation(SharedImageSet& x, SharedImageSet& ones, int frames)
	{
		return ImageMath::divideIfNotZero(
			ImageMath::Array<SharedImageSet>(&x), ImageMath::Array<SharedImageSet>(&ones) / ImageMath::Scalar<int>(frames));
	}
}
