#pragma once

#include <memory>

namespace Ostrelan
{
	class SharedImageSet;

	/// The 2-D Radon transform (parallel-beam sinogram) of every frame of an image set, on the CPU.
	///
	/// For the angle θ (degrees) and the detector position t (mm from the image centre) the sinogram holds
	///   p(θ, t) = ∫ f(t·cos θ − s·sin θ, t·sin θ + s·cos θ) ds,
	/// f being the image in original intensities over its image coordinates (mm, x along the columns, y
	/// along the rows, origin at the image centre), read with bilinear interpolation and 0 outside the
	/// image; the integral is taken in mm with steps of half a detector bin.
	///
	/// Layout: one single-channel float image per frame, one row per angle and one column per detector
	/// bin. The angles are minimum + k · step for every k ≥ 0 with an angle below the maximum (the range
	/// is half-open; a range holding no angle yields one row at the minimum). The bins are spaced by the
	/// smaller pixel spacing of the frame, centred on t = 0, and cover the image's diagonal; the sinogram's
	/// spacing is (bin spacing, step).
	class Radon2D
	{
	public:
		/// The sinograms, or null with a failing status: status 2 for an empty set, a frame that is not a
		/// single-channel 2-D image or without CPU pixels, or a step that is not finite and positive, or a
		/// non-finite range. Errors are logged under "Radon2D".
		std::unique_ptr<SharedImageSet> forward(const SharedImageSet& input, float minAngle, float maxAngle, float stepAngle);
		/// The host algorithm status of the last `forward` (−1 before the first).
		int status() const { return m_status; }

	private:
		int m_status = -1;
	};
}
