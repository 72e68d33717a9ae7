/*
 * Gives each grid pixel its distance to the nearest seed by marking seeds as zero pixels in a byte
 * image and running OpenCV's distance transform over it, with no front actually marched. The
 * template body is in this source file, so callers link against the explicit instantiation at the
 * end; another element type needs its own line there.
 */
#include "host/lib/LevelSet.h"

#include "host/core/Log.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace Ostrelan::LevelSet
{
	template <typename T>
	bool FastMarching2D(T* distances, int width, int height, const std::vector<Eigen::Vector2d>& seeds, const T* speed,
						const Eigen::Vector2i& target, T limit)
	{
		if (!distances || width < 1 || height < 1)
		{
			LOG_ERROR("LevelSet", "FastMarching2D needs an output array and a grid of at least one pixel");
			return false;
		}
		if (speed || target != Eigen::Vector2i(-1, -1))
		{
			LOG_ERROR("LevelSet", "FastMarching2D offers only unit speed without a target point");
			return false;
		}
		const size_t count = size_t(width) * size_t(height);

		// With unit speed the arrival time is the distance to the nearest seed; the exact Euclidean distance
		// transform gives it directly (the transform measures the distance to the nearest zero pixel).
		cv::Mat sources(height, width, CV_8UC1, cv::Scalar(255));
		bool anySeed = false;
		for (const Eigen::Vector2d& seed : seeds)
		{
			// Halves round up: −0.5 becomes pixel 0 and counts as inside, −0.6 becomes −1 and is
			// skipped.
			const double fx = std::floor(seed.x() + 0.5), fy = std::floor(seed.y() + 0.5);
			// The negated form also rejects NaN, and testing in double keeps huge values away from
			// the int casts.
			if (!(fx >= 0.0 && fy >= 0.0 && fx < double(width) && fy < double(height)))
				continue;
			sources.at<uint8_t>(int(fy), int(fx)) = 0;
			anySeed = true;
		}
		// Without a zero pixel the transform would have nothing to measure to.
		if (!anySeed)
		{
			std::fill(distances, distances + count, limit);
			return true;
		}

		cv::Mat field;
		cv::distanceTransform(sources, field, cv::DIST_L2, cv::DIST_MASK_PRECISE, CV_32F);
		for (int y = 0; y < height; ++y)
		{
			const float* row = field.ptr<float>(y);
			T* out = distances + size_t(y) * size_t(width);
			for (int x = 0; x < width; ++x)
				out[x] = std::min(T(row[x]), limit);
		}
		return true;
	}

	template bool FastMarching2D<float>(float*, int, int, const std::vector<Eigen::Vector2d>&, const float*, const Eigen::Vector2i&,
										float);
}
