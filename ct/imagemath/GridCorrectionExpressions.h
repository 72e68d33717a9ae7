#pragma once

// The image expressions of the grid distortion correction's resampled frames: the exposed circle of the
// detector fills 80 % of a resampled frame's width, so its radius is 0.4 in texture coordinates about the
// frame's centre (0.5, 0.5).
// Also the bead template of the detection refinement.

#include "host/imagemath/ImageMath.h"
#include "host/imagemath/OperandMask.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Core>

#include <memory>

namespace Ostrelan::CT::GridCorrectionExpressions
{
	/// Radius of the crop circle in texture coordinates.
	inline constexpr double kCropRadius = 0.4;

	/// float(‖t − (0.5, 0.5, 0.5)‖ < 0.4) over the set's texture coordinates t (three channels; for frames
	/// of one slice t_z is 0.5, so this is the distance in the frame's plane).
	inline auto cropDisc(const SharedImageSet& set)
	{
		const auto centred = ImageMath::makeCoordinates(set, ImageMath::CoordinateType::Texture) -
							 ImageMath::ChannelWiseScalar<double, 3>(Eigen::Vector3d(0.5, 0.5, 0.5));
		return (centred.length() < kCropRadius).template castTo<float>();
	}

	/// Multiplies every frame of the set in place by the crop disc: every pixel outside the circle becomes 0,
	/// the inside keeps its value (integer frames keep their pixel type). On the GPU when the frames are
	/// there, else on the CPU.
	inline void multiplyByCropDisc(SharedImageSet& set)
	{
		ImageMath::Array<SharedImageSet> frames(&set);
		frames *= cropDisc(set);
	}

	/// ‖(t_x, t_y) − (0.5, 0.5)‖ < 0.4 over the frame's texture coordinates: 1 inside the circle.
	inline auto cropCircle(const SharedImage& frame)
	{
		const auto xy = ImageMath::makeCoordinates(frame, ImageMath::CoordinateType::Texture).xy();
		return (xy - ImageMath::ChannelWiseScalar<double, 2>(Eigen::Vector2d(0.5, 0.5))).length() < kCropRadius;
	}

	using CropCircle = decltype(cropCircle(std::declval<const SharedImage&>()));
	/// The crop circle as a host mask (1 inside, 0 outside) with its GPU form; the pixel value is not read.
	using CropCircleMask = ImageMath::OperandMask<CropCircle, float>;

	/// A mask of the frame's crop circle, to be installed on that frame.
	inline std::shared_ptr<CropCircleMask> makeCropCircleMask(const SharedImage& frame)
	{
		return std::make_shared<CropCircleMask>(cropCircle(frame));
	}

	/// The bead template: −√(min(max(h² − |p|², 0), h²)), the negated half thickness of a sphere of radius h
	/// seen along the viewing direction, p being a pixel's image coordinates (origin at the image centre,
	/// scaled by the spacing, so h is in the units of the spacing). Always drawn on the GPU.
	inline auto beadTemplate(const SharedImageSet& set, double h)
	{
		const auto p = ImageMath::makeCoordinates(set, ImageMath::CoordinateType::Image).xy();
		return -1.0 * (h * h - p.squaredLength()).max(0.0).min(h * h).sqrt().forceGPU();
	}

	/// Evaluates the bead template into every frame of the set (on the GPU; needs a current GL context).
	/// False when the evaluation was refused.
	inline bool renderBeadTemplate(SharedImageSet& set, double h)
	{
		ImageMath::Array<SharedImageSet> target(&set);
		return target.tryAssign(beadTemplate(set, h));
	}
}
