#pragma once

#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Core>

/// The pixel-wise expressions of the CBCT simulation operation, over image-set or image leaves read as
/// original values. Assigned to a set they run on the GPU where the engine can, else one job per selected
/// frame on the CPU (OpenMP over slices above eight slices); integer targets receive values rounded half
/// away from zero. A select decides on channel 0 of its condition image, so every channel of a voxel
/// follows the same decision; a comparison with NaN takes the else branch.
namespace Ostrelan::CT::SimulateCBCTExpressions
{
	using SetLeaf = ImageMath::Array<const SharedImageSet>;
	using ImageLeaf = ImageMath::Array<const SharedImage>;

	/// Two channels per voxel: (−v, v) of channel 0 of the set, so that one maximum reduction yields the
	/// negated minimum and the maximum.
	inline auto rangeProbe(const SharedImageSet& set)
	{
		return SetLeaf(&set).channelSwizzle({0, 0}) * ImageMath::ChannelWiseScalar<double, 2>(Eigen::Vector2d(-1.0, 1.0));
	}

	/// The maximum reduction of the range probe: (−min, max) of channel 0 over the selected frames.
	inline Eigen::Vector2d rangeProbeMaxima(const SharedImageSet& set)
	{
		const Eigen::VectorXd perChannel = rangeProbe(set).max();
		if (perChannel.size() < 2)
			return Eigen::Vector2d::Constant(std::numeric_limits<double>::lowest());
		return perChannel.head<2>();
	}

	/// (min, max) of channel 0 over the selected frames: the probe's maxima times (−1, 1).
	inline Eigen::Vector2d setRange(const SharedImageSet& set)
	{
		return rangeProbeMaxima(set).cwiseProduct(Eigen::Vector2d(-1.0, 1.0));
	}

	/// (v − lo) / d, and 0 everywhere when d is 0 (a set of equal values).
	inline auto minMaxNormalization(const SharedImageSet& set, double lo, double d)
	{
		return ImageMath::divideIfNotZero(SetLeaf(&set) - lo, ImageMath::Scalar<double>(d));
	}

	/// The shadow gain (p · 2) · (m + 0.5) of projections p under a normalised metal projection m.
	inline auto metalShadowGain(const SharedImageSet& projections, const SharedImageSet& metal)
	{
		return (SetLeaf(&projections) * 2.0) * (SetLeaf(&metal) + 0.5);
	}

	/// The gain where m > 0.5, p elsewhere (also where m is NaN).
	inline auto metalShadow(const SharedImageSet& projections, const SharedImageSet& metal)
	{
		return ImageMath::select(SetLeaf(&metal) > 0.5, metalShadowGain(projections, metal), SetLeaf(&projections));
	}

	/// t where the coverage g is > 0, else 0 (also where g is NaN).
	inline auto coverageMask(const SharedImage& coverage, const SharedImage& volume)
	{
		return ImageMath::select(ImageLeaf(&coverage) > 0.0, ImageLeaf(&volume), ImageMath::Scalar<double>(0.0));
	}
}
