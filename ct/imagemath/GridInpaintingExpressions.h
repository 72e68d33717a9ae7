#pragma once

// The bead-disc expressions of the grid correction's inpainting mask: a mask frame starts at 0, every
// inlier bead paints 1 on its disc (pixels already above 0 stay), and the final binarisation turns the
// discs into 0 (fill) and the rest into 1 (keep).

#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImage.h"

#include <Eigen/Core>

namespace Ostrelan::CT::GridCorrectionExpressions
{
	/// Which device an assignment of these expressions may use.
	enum class Device
	{
		Either,
		CpuOnly
	};

	/// (‖(x, y) − centre‖ > radius) ? 0 : 1 over the frame's pixel indices: 1 on the closed disc.
	inline auto beadDiscIndicator(const SharedImage& frame, const Eigen::Vector2d& centre, double radius)
	{
		const auto xy = ImageMath::makeCoordinates(frame, ImageMath::CoordinateType::Pixel).xy();
		return ImageMath::select((xy - ImageMath::ChannelWiseScalar<double, 2>(centre)).length() > radius,
								 ImageMath::Scalar<double>(0.0), ImageMath::Scalar<double>(1.0));
	}

	/// mask := (mask > 0) ? mask : disc indicator, centre in pixel coordinates of the mask frame, radius in
	/// pixels. On the GPU when the frame is there (unless `device` says otherwise), else on the CPU.
	inline void paintBeadDisc(SharedImage& maskFrame, const Eigen::Vector2d& centre, double radius,
							  Device device = Device::Either)
	{
		ImageMath::Array<SharedImage> mask(&maskFrame);
		const auto expression = ImageMath::select(mask > 0, mask, beadDiscIndicator(maskFrame, centre, radius));
		if (device == Device::CpuOnly)
			mask.assign(expression.forceCPU());
		else
			mask.assign(expression);
	}

	/// mask := (mask > 0) ? 0 : 1.
	inline void binariseInpaintingMask(SharedImage& maskFrame, Device device = Device::Either)
	{
		ImageMath::Array<SharedImage> mask(&maskFrame);
		const auto expression = ImageMath::select(mask > 0, ImageMath::Scalar<double>(0.0), ImageMath::Scalar<double>(1.0));
		if (device == Device::CpuOnly)
			mask.assign(expression.forceCPU());
		else
			mask.assign(expression);
	}
}
