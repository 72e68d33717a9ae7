#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace Ostrelan
{
	class MemImage;

	/// Finds circles of a radius range in one 2-D frame with the gradient Hough transform (OpenCV's
	/// `HoughCircles`, method `HOUGH_GRADIENT`, accumulator of the frame's resolution).
	///
	/// The frame is read once, by compute(): channel 0 of slice 0 of the region, as stored values, averaged
	/// over 2 × 2 blocks (which moves it by half a pixel, so that the accumulator's cells round centres to
	/// the nearest pixel instead of down, and halves the pixel noise), then copied to 8 bits over the
	/// smallest and largest finite value (NaN becomes the smallest, an infinity the nearest end; a flat
	/// region gives an all-zero copy and no circles). The search itself runs in detections().
	///
	/// Meaning of the numbers:
	/// - region (x, y, width, height) in pixels, clipped to the frame; a width or height of 0 (the all-zero
	///   vector in particular) stands for the rest of the frame from (x, y).
	/// - radius range (smallest, largest) in pixels, 1 <= smallest <= largest.
	/// - compute(edgeThreshold, smoothing): edgeThreshold is the upper threshold of the Canny edge stage as
	///   a fraction of 500 on the 8-bit copy (0.2 gives 100; the lower threshold is half the upper one);
	///   the gradient is the 3 × 3 Sobel response, |gx| + |gy|. smoothing is the standard deviation in
	///   pixels of a Gaussian blur of the 8-bit copy before the search; 0 leaves it as it is.
	/// - detections(threshold, inFramePixels): a centre needs threshold · 2π · smallest radius votes (at
	///   least 1), the fraction of the circumference of the smallest circle whose edge pixels point at it.
	///   With inFramePixels the circles are in pixels of the whole frame, otherwise relative to the
	///   region's corner.
	/// - minDistance: the smallest distance in pixels between two reported centres (at least 1); of two
	///   closer candidates the one with more votes stays.
	/// - wholeCirclesOnly: report only circles whose disc (centre ± radius) lies inside the region, which
	///   drops beads cut by the border, whose centres the transform places poorly.
	///
	/// Circles come as (x, y, r) rounded to whole pixels (pixel centres at integer positions), in the order
	/// of decreasing votes. A refused input (no image, a pixel type without CPU values, an empty region, a
	/// bad radius range or threshold) logs an error under "CircleHoughTransform" and gives no circles.
	class CircleHoughTransform
	{
	public:
		/// The image is borrowed; it must outlive compute().
		CircleHoughTransform(const MemImage* image, const Eigen::Vector4i& region, const Eigen::Vector2i& radiusRange);
		~CircleHoughTransform();

		CircleHoughTransform(const CircleHoughTransform&) = delete;
		CircleHoughTransform& operator=(const CircleHoughTransform&) = delete;

		/// Smallest distance between two reported centres, in pixels.
		int minDistance = 5;
		/// Report only circles that lie wholly inside the region.
		bool wholeCirclesOnly = false;

		/// Prepares the 8-bit copy of the region; false (with an error) when the input is refused.
		bool compute(float edgeThreshold, float smoothing);
		/// The circles found with the vote threshold; empty before a successful compute().
		std::vector<Eigen::Vector3i> detections(float threshold, bool inFramePixels) const;

		/// The region actually read (x, y, width, height), after clipping.
		Eigen::Vector4i region() const { return m_region; }

	private:
		const MemImage* m_image;
		Eigen::Vector4i m_region;
		Eigen::Vector2i m_radiusRange;
		double m_edgeThreshold = 0.0;
		bool m_computed = false;
		std::vector<uint8_t> m_pixels;
	};
}
