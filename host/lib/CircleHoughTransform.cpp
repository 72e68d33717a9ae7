#include "host/lib/CircleHoughTransform.h"

#include "host/core/LogAndRefuse.h"
#include "host/lib/MemImage.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace Ostrelan
{
	namespace
	{
		const char* const kCircleHoughTransformCategory = "CircleHoughTransform";

		/// The Canny threshold that an edge threshold of 1 stands for on the 8-bit copy.
		constexpr double kEdgeThresholdUnit = 500.0;

		/// The mean of each 2 × 2 block (x, x + 1) × (y, y + 1), the last row and column repeated: the frame
		/// moved by half a pixel towards lower coordinates. The accumulator gives a centre c the cell ⌊c⌋,
		/// reported at ⌊c⌋ + 0.5; on the moved copy that is ⌊c + 0.5⌋, the nearest whole pixel, once the half
		/// pixel is added back. The block mean also halves the pixel noise the edge stage sees.
		std::vector<double> movedByHalfPixel(const std::vector<double>& v, int w, int h)
		{
			std::vector<double> out(v.size());
			for (int y = 0; y < h; ++y)
			{
				const size_t row = size_t(y) * w, next = size_t(std::min(y + 1, h - 1)) * w;
				for (int x = 0; x < w; ++x)
				{
					const int x1 = std::min(x + 1, w - 1);
					out[row + x] = 0.25 * (v[row + x] + v[row + x1] + v[next + x] + v[next + x1]);
				}
			}
			return out;
		}

		/// The region clipped to the frame; width or height 0 reaches to the frame's end.
		Eigen::Vector4i clipRegion(const Eigen::Vector4i& region, int width, int height)
		{
			const int x0 = std::clamp(region[0], 0, width);
			const int y0 = std::clamp(region[1], 0, height);
			const int64_t w = region[2] == 0 ? int64_t(width) - x0 : std::max<int64_t>(0, region[2]);
			const int64_t h = region[3] == 0 ? int64_t(height) - y0 : std::max<int64_t>(0, region[3]);
			return Eigen::Vector4i(x0, y0, int(std::min<int64_t>(w, width - x0)), int(std::min<int64_t>(h, height - y0)));
		}
	}

	CircleHoughTransform::CircleHoughTransform(const MemImage* image, const Eigen::Vector4i& region,
											   const Eigen::Vector2i& radiusRange)
		: m_image(image)
		, m_region(region)
		, m_radiusRange(radiusRange)
	{
	}

	CircleHoughTransform::~CircleHoughTransform() = default;

	bool CircleHoughTransform::compute(float edgeThreshold, float smoothing)
	{
		m_computed = false;
		m_pixels.clear();
		if (!m_image)
			return logAndRefuse(false, kCircleHoughTransformCategory, "No image to search for circles.");
		const ImageDescriptor& d = m_image->descriptor();
		if (d.width <= 0 || d.height <= 0 || d.slices <= 0)
			return logAndRefuse(false, kCircleHoughTransformCategory, "The image to search for circles is empty.");
		if (m_radiusRange[0] < 1 || m_radiusRange[1] < m_radiusRange[0])
			return logAndRefuse(false, kCircleHoughTransformCategory, "The radius range must satisfy 1 <= smallest <= largest.");
		if (!(edgeThreshold > 0.0f) || !std::isfinite(edgeThreshold))
			return logAndRefuse(false, kCircleHoughTransformCategory, "The edge threshold must be a positive number.");
		if (!(smoothing >= 0.0f) || !std::isfinite(smoothing))
			return logAndRefuse(false, kCircleHoughTransformCategory, "The smoothing must be zero or a positive number.");
		m_region = clipRegion(m_region, d.width, d.height);
		if (m_region[2] <= 0 || m_region[3] <= 0)
			return logAndRefuse(false, kCircleHoughTransformCategory, "The region to search for circles lies outside the image.");

		const int w = m_region[2], h = m_region[3];
		std::vector<double> values(size_t(w) * h);
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
				values[size_t(y) * w + x] = m_image->valueDouble(d.index(m_region[0] + x, m_region[1] + y));
		values = movedByHalfPixel(values, w, h);
		double lo = std::numeric_limits<double>::infinity(), hi = -lo;
		for (double v : values)
			if (std::isfinite(v))
			{
				lo = std::min(lo, v);
				hi = std::max(hi, v);
			}
		m_pixels.assign(values.size(), 0);
		if (hi > lo)
		{
			const double factor = 255.0 / (hi - lo);
			for (size_t i = 0; i < values.size(); ++i)
			{
				// NaN and the infinities (left out of the range) take the nearest end of the range, NaN 0.
				const double v = std::isnan(values[i]) ? lo : std::clamp(values[i], lo, hi);
				m_pixels[i] = uint8_t(std::lround((v - lo) * factor));
			}
		}
		if (smoothing > 0.0f)
		{
			cv::Mat view(h, w, CV_8UC1, m_pixels.data());
			cv::GaussianBlur(view, view, cv::Size(0, 0), smoothing, smoothing, cv::BORDER_REPLICATE);
		}
		m_edgeThreshold = double(edgeThreshold) * kEdgeThresholdUnit;
		m_computed = true;
		return true;
	}

	std::vector<Eigen::Vector3i> CircleHoughTransform::detections(float threshold, bool inFramePixels) const
	{
		std::vector<Eigen::Vector3i> result;
		if (!m_computed)
			return logAndRefuse(result, kCircleHoughTransformCategory, "No circles before a successful compute().");
		if (!(threshold >= 0.0f) || !std::isfinite(threshold))
			return logAndRefuse(result, kCircleHoughTransformCategory, "The vote threshold must be zero or a positive number.");
		if (minDistance < 1)
			return logAndRefuse(result, kCircleHoughTransformCategory, "The smallest distance between centres must be at least 1 pixel.");

		const int w = m_region[2], h = m_region[3];
		// HoughCircles does not write its input; the copy is only wrapped, never changed.
		const cv::Mat view(h, w, CV_8UC1, const_cast<uint8_t*>(m_pixels.data()));
		const double votes =
			std::max(1.0, std::round(double(threshold) * 2.0 * std::numbers::pi * m_radiusRange[0]));
		std::vector<cv::Vec3f> circles;
		cv::HoughCircles(view, circles, cv::HOUGH_GRADIENT, 1.0, double(minDistance), m_edgeThreshold, votes,
						 m_radiusRange[0], m_radiusRange[1]);

		const Eigen::Vector2i offset = inFramePixels ? Eigen::Vector2i(m_region[0], m_region[1]) : Eigen::Vector2i::Zero();
		for (const cv::Vec3f& c : circles)
		{
			const double x = c[0] + 0.5, y = c[1] + 0.5, r = c[2];
			if (wholeCirclesOnly && (x - r < -0.5 || y - r < -0.5 || x + r > w - 0.5 || y + r > h - 0.5))
				continue;
			result.emplace_back(int(std::lround(x)) + offset[0], int(std::lround(y)) + offset[1], int(std::lround(r)));
		}
		return result;
	}
}
