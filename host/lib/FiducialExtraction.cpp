/*
 * Locates one dark disc near a given position and measures its centre and radius to sub-pixel
 * precision. A search copies a window of the image, estimates the background from its rim, labels
 * the dark components, picks the one nearest the requested centre and takes darkness-weighted
 * moments around it. The steps work in window coordinates, and only the final centre is shifted
 * back to the image.
 */
#include "host/lib/FiducialExtraction.h"

#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace Ostrelan
{
	FiducialExtraction::FiducialExtraction(SharedImage* image)
	{
		// Holding the shared pointer keeps the pixel memory alive; without an image the pointer
		// stays null and searches return false.
		if (image)
			m_image = image->sharedMem();
	}

	FiducialExtraction::~FiducialExtraction() = default;

	bool FiducialExtraction::findCircle(const Eigen::Vector2i& centre, const Eigen::Vector2d& size, Eigen::Vector2d& foundCentre,
										double& foundRadius) const
	{
		if (!m_image || m_image->width() < 1 || m_image->height() < 1)
			return false;
		const int width = m_image->width(), height = m_image->height();

		// The window, inclusive bounds, never outside the image.
		const double halfX = 0.5 * std::max(size.x(), 0.0) + kMargin, halfY = 0.5 * std::max(size.y(), 0.0) + kMargin;
		// Rounding outwards never shrinks the window: centre 10 and size 5 give 10 ± 4.5, so
		// columns 5 to 15.
		const int x0 = std::max(0, int(std::floor(centre.x() - halfX)));
		const int x1 = std::min(width - 1, int(std::ceil(centre.x() + halfX)));
		const int y0 = std::max(0, int(std::floor(centre.y() - halfY)));
		const int y1 = std::min(height - 1, int(std::ceil(centre.y() + halfY)));
		// Happens when the window lies completely outside the image.
		if (x0 > x1 || y0 > y1)
			return false;
		const int ww = x1 - x0 + 1, wh = y1 - y0 + 1;
		std::vector<double> values(size_t(ww) * size_t(wh));
		for (int y = 0; y < wh; ++y)
			for (int x = 0; x < ww; ++x)
				values[size_t(y) * ww + x] = m_image->valueDouble(m_image->index(x0 + x, y0 + y));
		auto at = [&](int x, int y) { return values[size_t(y) * ww + x]; };

		// Background: the median of the window's outermost pixels.
		std::vector<double> rim;
		for (int x = 0; x < ww; ++x)
		{
			rim.push_back(at(x, 0));
			// In a window one row high, the first and last row are the same and must not be
			// counted twice.
			if (wh > 1)
				rim.push_back(at(x, wh - 1));
		}
		for (int y = 1; y + 1 < wh; ++y)
		{
			rim.push_back(at(0, y));
			if (ww > 1)
				rim.push_back(at(ww - 1, y));
		}
		// A partial sort suffices for the median; with an even count this takes the upper of the
		// two middle values.
		std::nth_element(rim.begin(), rim.begin() + rim.size() / 2, rim.end());
		const double background = rim[rim.size() / 2];
		// The contrast is relative to the background, so the division needs a positive value. The
		// negated test also rejects NaN.
		if (!(background > 0.0))
			return false;

		// Dark components (8-connected), labelled 1 … k in the window.
		const double darkBelow = background * (1.0 - 0.5 * double(m_minimumContrast));
		// Label 0 means not dark or not visited yet. With background 1000 and minimum contrast
		// 0.1, pixels below about 950 count as dark, while the disc's darkest pixel must later
		// reach about 900.
		std::vector<int> label(values.size(), 0);
		std::vector<int> stack;
		int components = 0, nearest = 0;
		double nearestDistance = std::numeric_limits<double>::infinity();
		const double cx = centre.x() - x0, cy = centre.y() - y0;
		for (int start = 0; start < int(values.size()); ++start)
		{
			if (label[size_t(start)] != 0 || !(values[size_t(start)] < darkBelow))
				continue;
			label[size_t(start)] = ++components;
			stack.assign(1, start);
			while (!stack.empty())
			{
				const int p = stack.back();
				stack.pop_back();
				const int px = p % ww, py = p / ww;
				const double d = std::hypot(px - cx, py - cy);
				// The strict comparison lets the component found first in row order win a tie.
				if (d < nearestDistance)
				{
					nearestDistance = d;
					nearest = components;
				}
				for (int dy = -1; dy <= 1; ++dy)
					for (int dx = -1; dx <= 1; ++dx)
					{
						const int qx = px + dx, qy = py + dy;
						if (qx < 0 || qy < 0 || qx >= ww || qy >= wh)
							continue;
						const int q = qy * ww + qx;
						if (label[size_t(q)] == 0 && values[size_t(q)] < darkBelow)
						{
							// Labelling on push, not on pop, puts each pixel on the stack at most
							// once.
							label[size_t(q)] = components;
							stack.push_back(q);
						}
					}
			}
		}
		if (nearest == 0)
			return false;

		double darkest = std::numeric_limits<double>::infinity();
		for (size_t i = 0; i < values.size(); ++i)
			if (label[i] == nearest)
				darkest = std::min(darkest, values[i]);
		// The second test matters for a minimum contrast of 0 or less: it keeps the divisor of the
		// weights below positive.
		if ((background - darkest) / background < double(m_minimumContrast) || !(background > darkest))
			return false;

		// Darkness-weighted moments over the component and the two pixels around it, leaving out other
		// components' dark pixels.
		constexpr int reach = 2;
		double sum = 0.0, sumX = 0.0, sumY = 0.0;
		for (int y = 0; y < wh; ++y)
			for (int x = 0; x < ww; ++x)
			{
				const int own = label[size_t(y) * ww + x];
				if (own != 0 && own != nearest)
					continue;
				bool near = own == nearest;
				for (int dy = -reach; dy <= reach && !near; ++dy)
					for (int dx = -reach; dx <= reach && !near; ++dx)
					{
						const int qx = x + dx, qy = y + dy;
						near = qx >= 0 && qy >= 0 && qx < ww && qy < wh && label[size_t(qy) * ww + qx] == nearest;
					}
				if (!near)
					continue;
				// With background 1000 and darkest 200, a value of 600 weighs 0.5; pixels brighter
				// than the background weigh 0.
				const double w = std::clamp((background - at(x, y)) / (background - darkest), 0.0, 1.0);
				sum += w;
				sumX += w * x;
				sumY += w * y;
			}
		if (!(sum > 0.0))
			return false;
		foundCentre = Eigen::Vector2d(x0 + sumX / sum, y0 + sumY / sum);
		// The weights sum to the disc's area in pixels: a sum of 12.57 gives a radius of about 2.
		foundRadius = std::sqrt(sum / std::numbers::pi);
		return true;
	}
}
