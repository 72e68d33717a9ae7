#pragma once

#include "host/lib/Algorithm.h"

#include <memory>
#include <vector>

namespace Ostrelan
{
	class PointCloud;
	class SharedImageSet;

	/// Draws landmarks into images: for every frame of a target set, every point of that frame's point clouds
	/// (world coordinates) becomes a bright disc (1 on a background of 0) in a single-channel float frame of the
	/// target frame's size, spacing and placement. The output is one set with one frame per target frame.
	///
	/// Settings, in this order: `radius`, the disc radius in pixels (a pixel belongs to the disc when its centre
	/// lies within the radius of the point's pixel position); `subsamples`, the number of sub-pixel samples per
	/// axis of a pixel on the disc's rim: a rim pixel takes the covered fraction of its subsamples² samples, so
	/// the drawn disc keeps a point's sub-pixel position (1: plain 0/1 pixels). Overlapping discs take the larger
	/// value, so the image stays within [0, 1].
	///
	/// The point is taken to the frame's pixels by its world-to-pixel matrix; its z is ignored after the mapping.
	/// Frames without clouds (the list shorter than the set) stay 0; lists beyond the set are ignored. Status 2
	/// (nothing handed out, an error logged) without a target set, with a radius below 0 or fewer than 1
	/// subsample.
	class LandmarksToImageAlgorithm : public Algorithm
	{
	public:
		/// The clouds per frame are borrowed and must outlive compute.
		LandmarksToImageAlgorithm(SharedImageSet* target, std::vector<std::vector<PointCloud*>> clouds);
		~LandmarksToImageAlgorithm() override;

		int radius = 3;
		int subsamples = 3;

		void compute() override;
		OwningDataList takeOutput() override;

	private:
		SharedImageSet* m_target;
		std::vector<std::vector<PointCloud*>> m_clouds;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
