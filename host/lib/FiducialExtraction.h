#pragma once

#include <Eigen/Core>

#include <memory>

namespace Ostrelan
{
	class SharedImage;
	class MemImage;

	/// Finds small dark discs (radio-opaque fiducials) in one single-channel image, window by window.
	///
	/// In a window the background is the median of the window's outermost pixels; a pixel is dark when
	/// it lies below the background by at least half the minimum contrast (relative to the background).
	/// Of the 8-connected dark components, the one with a pixel nearest the window centre is the disc.
	/// Every pixel within two pixels of it (and not dark for another component) has the darkness
	/// w = (background − value) / (background − darkest), clipped to [0, 1], darkest being the component's
	/// smallest value; for an anti-aliased disc w is the covered fraction of the pixel. The centre is the
	/// darkness-weighted centroid and the radius √(Σw / π), the radius of a disc of the same area.
	class FiducialExtraction
	{
	public:
		/// Searches the CPU copy of the image as it is at construction; the image must outlive the finder.
		explicit FiducialExtraction(SharedImage* image);
		~FiducialExtraction();

		FiducialExtraction(const FiducialExtraction&) = delete;
		FiducialExtraction& operator=(const FiducialExtraction&) = delete;

		/// Smallest accepted contrast of a disc, (background − darkest) / background; 0.1 by default.
		float minimumContrast() const { return m_minimumContrast; }
		void setMinimumContrast(float contrast) { m_minimumContrast = contrast; }

		/// Searches the window of `size` pixels centred on `centre` (clamped to the image and widened by
		/// kMargin pixels on every side). True with the disc's centre (pixel coordinates, x the column) and
		/// radius written; false, outputs untouched, when the window holds no dark component, its contrast is
		/// below the minimum, the background is not positive, or there is no image.
		bool findCircle(const Eigen::Vector2i& centre, const Eigen::Vector2d& size, Eigen::Vector2d& foundCentre,
						double& foundRadius) const;

		/// Pixels added on every side of a search window, so that the edge of a disc whose window hugs it
		/// still lies inside and the window's outermost pixels show the background.
		static constexpr int kMargin = 2;

	private:
		std::shared_ptr<MemImage> m_image;
		float m_minimumContrast = 0.1f;
	};
}
