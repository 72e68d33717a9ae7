#pragma once

#include <memory>

namespace Ostrelan
{
	class Progress;
	class SharedImageSet;

	/// The 2-D Radon transform (parallel-beam sinogram) of every frame of an image set, on the CPU, in the
	/// frame's pixels.
	///
	/// Lines: for a w × h frame, in pixel coordinates (pixel centres at integers, x along the columns, y
	/// along the rows), the line at angle θ (degrees) and offset o (pixels) is the set of points
	///   (w/2, h/2) + o · (−sin θ, cos θ) + t · (cos θ, sin θ).
	/// Its value is Σ_k f(t = k) over every integer k, f being the frame in original intensities, read with
	/// bilinear interpolation and 0 outside the frame: a line integral in pixel units, taken in one-pixel
	/// steps. (θ, o) and (θ + 180°, −o) name the same line.
	///
	/// Layout: one single-channel float image per frame, one column per angle and one row per offset. The
	/// angles are minimum + k · step for every k ≥ 0 whose angle lies below the maximum: the range is
	/// half-open, and an angle less than a ten-thousandth of a step below the maximum counts as the maximum,
	/// so that a range handed over in single precision keeps the count its decimal values give. A range
	/// holding no angle yields one column at the minimum. Any angles are allowed (negative, beyond 180° or
	/// 360°). The offsets are the integers −n … n, n = ⌈hypot(w/2 + 1, h/2 + 1)⌉, so that every line
	/// touching the frame's interpolated support is present and each column sums to the frame's total.
	/// World coordinates of a sinogram pixel: x = its angle in degrees, y = its offset in pixels (spacing
	/// (step, 1), not metric, placed by the image's matrix).
	class Radon2D
	{
	public:
		/// The most angles one range may hold.
		static constexpr long long kMaxAngles = 1000000;

		/// The sinograms, or null with status 2 and an error logged under "Radon2D": an empty set, a frame
		/// that is not a single-channel 2-D image or has no CPU pixels, a step that is not finite and
		/// positive, a non-finite angle, or a range of more than kMaxAngles angles.
		std::unique_ptr<SharedImageSet> forward(const SharedImageSet& input, float minAngle, float maxAngle, float stepAngle);
		/// The host algorithm status of the last `forward` (−1 before the first).
		int status() const { return m_status; }

		/// Where `forward` reports its steps (a few angles of a frame each) and asks for Cancel (borrowed;
		/// null: no reports). A cancelled `forward` returns null with status 3.
		void setProgress(Progress* progress) { m_progress = progress; }

	private:
		int m_status = -1;
		Progress* m_progress = nullptr;
	};
}
