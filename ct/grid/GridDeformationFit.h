#pragma once

// Pieces of the grid correction's dense deformation and inpainting that tests check on their own.

#include <Eigen/Core>

#include <array>

namespace Ostrelan
{
	class SharedImage;
}

namespace Ostrelan::CT::GridDeformationFit
{
	/// Number of Zernike terms of radial order 0 … 5.
	inline constexpr int kTerms = 21;

	/// The Zernike terms of radial order n = 0 … 5 at the normalised position (u, v): n ascending, m = n mod 2
	/// … n in steps of 2; for m = 0 the radial polynomial R_n^0(ρ), for m > 0 R_n^m(ρ)·cos(mθ) followed by
	/// R_n^m(ρ)·sin(−mθ), with ρ = ‖(u, v)‖ and θ = atan2(v, u).
	std::array<double, kTerms> zernikeTerms(double u, double v);

	/// Projection pixels per resampled pixel: √|det| of the upper-left 2 × 2 block of (projection's
	/// world-to-pixel) · (resampled frame's pixel-to-world).
	double projectionPixelsPerResampledPixel(const SharedImage& projection, const SharedImage& resampled);

	/// The inpainting's smoothing passes for a frame: ⌈15·k⌉, k as above (15 resampled pixels in projection
	/// pixels).
	int inpaintingSmoothingPasses(const SharedImage& projection, const SharedImage& resampled);
}
