#pragma once

// The image expressions of the morphological-opening bead detector, built on the engine's generic nodes.
// Assignments return the tree (the caller assigns it, on the GPU when the engine can, else on the CPU);
// reductions return their values.

#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImage.h"

#include <Eigen/Core>

#include <limits>

namespace Ostrelan::CT::OpeningDetectorExpressions
{
	/// A leaf of any pixel type, one of unsigned 8-bit (the lattice mask) and one of unsigned 16-bit (labels).
	using Image = ImageMath::Array<SharedImage>;
	using MaskImage = ImageMath::Array<SharedImage, unsigned char>;
	using LabelImage = ImageMath::Array<SharedImage, unsigned short>;

	/// The largest finite float: the clearance of a pixel inside the component.
	inline constexpr float kInside = std::numeric_limits<float>::max();

	/// (mask > 0) ? 0 : 1 with int constants; channel 0 of the mask decides.
	inline auto latticeMaskInversion(const Image& mask)
	{
		return ImageMath::select(mask > 0, ImageMath::Scalar<int>(0), ImageMath::Scalar<int>(1));
	}

	/// (image > 2·threshold) ? 1.0 : 0.0 with double constants: strict, so a pixel of exactly 2·threshold
	/// and NaN give 0.0.
	inline auto beadCandidates(const Image& image, double threshold)
	{
		return ImageMath::select(image > 2.0 * threshold, ImageMath::Scalar<double>(1.0), ImageMath::Scalar<double>(0.0));
	}

	/// image · mask, the mask read as unsigned 8-bit.
	inline auto maskProduct(const Image& image, const MaskImage& mask) { return image * mask; }

	/// The largest value per channel (NaN ignored; −DBL_MAX for an image without a number).
	inline Eigen::VectorXd imageMaximum(const Image& image) { return image.max(); }

	/// (x, y, 1): the pixel coordinates of the label image with 1.0 as third channel.
	inline auto homogeneousCoords(const SharedImage& labels)
	{
		return ImageMath::makeCoordinates(labels, ImageMath::CoordinateType::Pixel).xy().homogeneous();
	}

	using Coords = decltype(homogeneousCoords(std::declval<const SharedImage&>()));

	/// Σ [labels == j]·(x, y, 1) over every pixel: (Sx, Sy, n).
	inline Eigen::VectorXd componentMoments(const LabelImage& labels, const Coords& coords, int j)
	{
		return ((labels == j).template castTo<float>().streamChannels(3) * coords).sum();
	}

	/// Σ [labels == j]: the pixel count of label j.
	inline double componentArea(const LabelImage& labels, int j) { return (labels == j).template castTo<float>().sum()[0]; }

	/// min over the pixels of ((labels ≠ j) ? ‖(x, y) − c‖ : kInside): the distance from c to the nearest pixel
	/// outside component j.
	inline double componentClearance(const LabelImage& labels, const Coords& coords, int j, const Eigen::Vector2d& c)
	{
		const auto distance = (coords.xy() - ImageMath::ChannelWiseScalar<double, 2>(c)).length();
		return ImageMath::select(labels != j, distance, ImageMath::Scalar<float>(kInside)).min()[0];
	}
}
