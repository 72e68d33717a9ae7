#pragma once

#include <Eigen/Core>

#include <vector>

namespace Ostrelan
{
	class GlImage;
	class Mask;

	/// An intensity histogram of a GPU image: N bins over [lo, hi] of channel 0, original values.
	///
	/// Bin rule: a value v goes to bin ⌊(v − lo) / (hi − lo) · N⌋, v = hi to the last bin; with lo = hi every
	/// value equal to lo goes to bin 0. Values outside [lo, hi], NaN and pixels the mask leaves out (mask
	/// value 0) are skipped.
	///
	/// The counting runs on the CPU after a download of the image (needs its GL context current on the
	/// calling thread); a mask is asked pixel by pixel on the CPU (an `ExplicitMask` is brought up to date
	/// with its mask image's GPU copy first).
	class GlHistogram
	{
	public:
		GlHistogram() = default;

		/// The intensity range (lo, hi); lo <= hi, both finite.
		void setMinmaxIntensity(const Eigen::Vector2d& range) { m_range = range; }
		void setBinCount(int count) { m_binCount = count; }

		/// Counts the image's pixels into the bins; false (an error logged, the counts cleared) without a
		/// readable image, with a bin count below 1 or an invalid range.
		bool update(const GlImage& image, const Mask* mask = nullptr);

		/// The counts of the last update, as floats; empty before a successful one.
		const std::vector<float>& typedData() const { return m_counts; }

	private:
		Eigen::Vector2d m_range = Eigen::Vector2d(0.0, 1.0);
		int m_binCount = 256;
		std::vector<float> m_counts;
	};
}
