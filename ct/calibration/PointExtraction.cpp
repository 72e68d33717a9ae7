/*
 * Turns one frame into a list of marker circles by narrowing pixels to regions, regions to
 * contours and contours to circles. Detection works on a float copy that contrast enhancement may
 * alter, while the acceptance checks read the caller's frame. The helpers in the unnamed namespace
 * each hand a newly owned image to the next stage, and extractPoints frees each one once it has
 * been used. Results are appended to the caller's list; numbering has to come before overlap
 * removal, and both cover the entire list, entries from earlier calls included.
 */
#include "ct/calibration/PointExtraction.h"

#include "ct/Legacy/Vision.h"
#include "ct/calibration/PointExtractionImageOps.h"
#include "host/core/Log.h"
#include "host/lib/FiducialExtraction.h"
#include "host/lib/ImageProcessing.h"
#include "host/lib/LevelSet.h"
#include "host/lib/Mask.h"
#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

namespace Ostrelan::CT
{
	namespace
	{
		/// Values above it count as saturated in the contrast enhancement.
		constexpr double kSaturation = 0.99;
		/// Fraction of a column's sorted values at which its scale is taken.
		constexpr double kColumnPercentile = 0.75;
		/// Pixels closer than this to a candidate region get their background interpolated.
		constexpr float kNeighbourhood = 6.0f;
		/// The circle finder's image holds the difference (or frame) scaled by this.
		constexpr float kFinderScale = 65535.0f;
		/// Smallest relative contrast of a disc for the circle finder.
		constexpr float kFinderContrast = 0.1f;

		// Without a mask no pixel is left out; with one, only a mask value of exactly 0 excludes
		// the pixel.
		bool isLeftOut(const Mask* mask, int x, int y) { return mask && mask->maskValue(Eigen::Vector3i(x, y, 0), -1.0f) == 0; }

		/// Stage 1: a watershed of the thresholded gradient magnitude; every region whose area lies within
		/// [areaMin, areaMax] is a candidate. Returns the neighbourhood mask U: 1 within 6 pixels of a
		/// candidate.
		std::unique_ptr<TypedImage<uint8_t>> candidateNeighbourhood(const TypedImage<float>& image, double minDiameter,
																	double maxDiameter, double gradientThreshold, const Mask* mask)
		{
			const int w = image.width(), h = image.height();
			const size_t count = size_t(w) * size_t(h);
			std::vector<Eigen::Vector2d> seeds;
			{
				// Only the seeds outlive this block, so the gradient, the labels and the per-label
				// lists are freed before the distance map is allocated.
				TypedImage<float> gradient(w, h);
				Vision::computeGradientMagnitude(&image, &gradient, true, nullptr);
				float* g = gradient.pointer();
#pragma omp parallel for schedule(static)
				for (int y = 1; y < h - 1; ++y)
					for (int x = 1; x < w - 1; ++x)
					{
						float& v = g[size_t(y) * w + x];
						// The negated comparison also zeroes NaN. Setting weak gradients to
						// exactly 0 merges flat ground into plateaus, so the inside of a disc,
						// enclosed by its steep rim, becomes a region of its own.
						if (!(double(v) > gradientThreshold) || isLeftOut(mask, x, y))
							v = 0.0f;
					}

				TypedImage<uint16_t> labels(w, h);
				// The result is one more than the highest label, so a vector of that size can be
				// indexed by the label itself.
				const int regions = PointExtractionOps::computeWatershedLabels(gradient, labels);
				const uint16_t* label = labels.pointer();

				const double rmin = minDiameter * 0.5, rmax = maxDiameter * 0.5;
				// Areas are those of full circles, truncated to whole pixels: diameters 10 and 20
				// give radii 5 and 10 and accept regions of 78 to 314 pixels.
				const int64_t areaMin = int64_t(rmin * std::numbers::pi * rmin), areaMax = int64_t(rmax * std::numbers::pi * rmax);

				// Region sizes, counted per thread and merged, so that they are exact with any number of threads.
				std::vector<int64_t> sizes(size_t(std::max(regions, 0)), 0);
#pragma omp parallel
				{
					std::vector<int64_t> partial(sizes.size(), 0);
#pragma omp for schedule(static)
					for (int64_t i = 0; i < int64_t(count); ++i)
						if (label[i] < partial.size())
							++partial[label[i]];
#pragma omp critical(PointExtractionRegionSizes)
					for (size_t r = 0; r < sizes.size(); ++r)
						sizes[r] += partial[r];
				}

				// Seeds: the pixels of the candidate regions, by ascending label and row-major within a label
				// (gathered in one pass into per-label lists).
				std::vector<std::vector<Eigen::Vector2d>> perLabel(sizes.size());
				for (int y = 0; y < h; ++y)
					for (int x = 0; x < w; ++x)
					{
						const uint16_t l = label[size_t(y) * w + x];
						if (l < sizes.size() && sizes[l] >= areaMin && sizes[l] <= areaMax)
							perLabel[l].emplace_back(double(x), double(y));
					}
				for (const std::vector<Eigen::Vector2d>& list : perLabel)
					seeds.insert(seeds.end(), list.begin(), list.end());
			}

			std::vector<float> distances(count);
			LevelSet::FastMarching2D<float>(distances.data(), w, h, seeds, nullptr, Eigen::Vector2i(-1, -1), kNeighbourhood);
			auto neighbourhood = std::make_unique<TypedImage<uint8_t>>(w, h);
			uint8_t* u = neighbourhood->pointer();
#pragma omp parallel for schedule(static)
			// The comparison is strict, so a pixel at distance 6 exactly stays outside and keeps
			// its own value as background.
			for (int64_t i = 0; i < int64_t(count); ++i)
				u[i] = distances[size_t(i)] < kNeighbourhood ? 1 : 0;
			return neighbourhood;
		}

		/// Stage 2: the frame minus its background (the columns interpolated across the neighbourhood),
		/// only where darker, normalised to [0, 1].
		std::unique_ptr<TypedImage<float>> differenceImage(const TypedImage<float>& image, const TypedImage<uint8_t>& neighbourhood)
		{
			auto difference = std::make_unique<TypedImage<float>>(image.width(), image.height());
			// Mode 2 runs down the columns. With 0.8, 0.8 above a masked run of three and 0.6, 0.6
			// below it, the background becomes 0.8, 0.7, 0.6. A run that touches the bottom edge
			// or is one pixel long keeps its values and so yields no difference.
			PointExtractionOps::interpolateMaskedRuns(image, *difference, neighbourhood, 2);
			const float* f = image.pointer();
			float* b = difference->pointer();
			const int64_t count = int64_t(image.width()) * image.height();
			for (int64_t i = 0; i < count; ++i)
			{
				// Pixels outside the neighbourhood were copied unchanged, so their difference is
				// exactly 0, the largest value left after the clamp; normalising then maps them to
				// the bright end.
				const float d = f[i] - b[i];
				b[i] = d > 0.0f ? 0.0f : d;
			}
			Vision::normalizeImage(difference.get(), difference.get());
			return difference;
		}

		/// The 16-bit image the circle finder searches: trunc(v · 65535), held to the 16-bit range.
		std::shared_ptr<SharedImage> finderImage(const TypedImage<float>& source)
		{
			const int w = source.width(), h = source.height();
			const int64_t count = int64_t(w) * h;
			std::unique_ptr<uint16_t[]> buffer(new uint16_t[size_t(count)]);
			const float* v = source.pointer();
#pragma omp parallel for schedule(static)
			for (int64_t i = 0; i < count; ++i)
			{
				// A float frame is not bound to [0, 1]; out-of-range products would not fit the pixel type.
				const float scaled = v[i] * kFinderScale;
				// Both limits are tested before the cast because converting an out-of-range float
				// to an integer is undefined. NaN fails both tests and becomes 0; 0.5 gives
				// 32767.5, stored as 32767.
				buffer[size_t(i)] = scaled >= kFinderScale ? uint16_t(65535) : (scaled > 0.0f ? uint16_t(scaled) : uint16_t(0));
			}
			ImageDescriptor d(PixelType::UShort, w, h);
			// The pixel buffer passes to the image here, and the SharedImage then shares ownership
			// of that image, so nothing refers back to the source.
			auto image = std::make_shared<TypedImage<uint16_t>>(d, std::move(buffer));
			return std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(image)));
		}

		/// Stage 4: the circle in the bounding box of one contour, or false.
		bool fitCircle(const FiducialExtraction& finder, const std::vector<Eigen::Vector2d>& contour, int w, int h,
					   Eigen::Vector2d& centre, double& radius)
		{
			// The extremes start at the opposite image edges, so that points inside the image can
			// only tighten them.
			double maxX = 0.0, maxY = 0.0, minX = w - 1, minY = h - 1;
			for (const Eigen::Vector2d& p : contour)
			{
				if (p.x() < minX)
					minX = p.x();
				if (p.x() > maxX)
					maxX = p.x();
				if (p.y() < minY)
					minY = p.y();
				if (p.y() > maxY)
					maxY = p.y();
			}
			// The centre is cut to a whole pixel and the size gets one pixel of margin per side: a
			// contour from x = 10 to 21 is searched around 15 with a width of 13.
			const Eigen::Vector2i windowCentre(int(minX + (maxX - minX) * 0.5), int(minY + (maxY - minY) * 0.5));
			const Eigen::Vector2d windowSize(maxX - minX + 2.0, maxY - minY + 2.0);
			// The caller's centre is an uninitialised Eigen vector, so both outputs get defined
			// values before the search.
			centre = Eigen::Vector2d::Zero();
			radius = 1.0;
			return finder.findCircle(windowCentre, windowSize, centre, radius);
		}
	}

	// A refused frame returns the length the list already had, so only the log tells it from a
	// frame that added no markers.
	int PointExtraction::extractPoints(const MemImage* image, std::vector<PointInfo>& points, double minDiameter, double maxDiameter,
									   double gradientThreshold, double isoThreshold, double pointContrast, bool findOnDifferenceImage,
									   bool contrastEnhancement, const Mask* mask)
	{
		if (!image)
		{
			LOG_ERROR(kCategory, "Marker extraction has no frame to read");
			return int(points.size());
		}
		if (image->channels() != 1 || image->slices() != 1 || image->width() < 1 || image->height() < 1)
		{
			LOG_ERROR(kCategory, "Marker extraction needs a single-channel 2-D frame");
			return int(points.size());
		}
		const int w = image->width(), h = image->height();

		std::unique_ptr<MemImage> floatCopy = ImageProcessing::createFloat(*image, 2);
		// The cast gives null both for a failed conversion and for a result of another pixel type,
		// so one test covers both.
		auto* frame = dynamic_cast<TypedImage<float>*>(floatCopy.get());
		if (!frame)
		{
			LOG_ERROR(kCategory, "Marker extraction cannot read the frame's pixel type");
			return int(points.size());
		}
		if (contrastEnhancement)
			enhanceContrast(*frame, mask);

		std::unique_ptr<TypedImage<uint8_t>> neighbourhood = candidateNeighbourhood(*frame, minDiameter, maxDiameter, gradientThreshold, mask);
		std::unique_ptr<TypedImage<float>> difference = differenceImage(*frame, *neighbourhood);
		neighbourhood.reset();

		std::vector<std::vector<Eigen::Vector2d>> contours;
		// fitCircle reads the contour points as pixel coordinates, which is why the offset is zero
		// and the scale one.
		PointExtractionOps::extractIsoContours(difference->pointer(), w, h, isoThreshold, contours, Eigen::Vector2d::Zero(),
											   Eigen::Vector2d::Ones());

		// The contours come from the difference image in either case; the flag only chooses where
		// circles are fitted. The frame used here already includes any contrast enhancement.
		std::shared_ptr<SharedImage> searched = finderImage(findOnDifferenceImage ? *difference : *frame);
		difference.reset();
		{
			// The finder gets a plain pointer, so this block ends its life before `searched`
			// releases the image.
			FiducialExtraction finder(searched.get());
			finder.setMinimumContrast(kFinderContrast);
			for (const std::vector<Eigen::Vector2d>& contour : contours)
			{
				Eigen::Vector2d centre;
				double radius = 0.0;
				if (!fitCircle(finder, contour, w, h, centre, radius))
					continue;
				// The contrast check needs the original grey values, since the float copy may have
				// been rescaled column by column.
				if (acceptCircle(*image, centre, radius, pointContrast, minDiameter, maxDiameter))
				{
					PointInfo point;
					point.center = centre;
					point.radius = radius;
					points.push_back(point);
				}
			}
		}
		searched.reset();

		// Numbering first leaves gaps on removal: five points get 4, 3, 2, 1, 0, and dropping the
		// second and third leaves 4, 1, 0.
		assignTrackIds(points);
		removeOverlappingPoints(points);
		return int(points.size());
	}

	void PointExtraction::enhanceContrast(TypedImage<float>& image, const Mask* mask)
	{
		const int w = image.width(), h = image.height();
		float* f = image.pointer();
#pragma omp parallel for schedule(static)
		// Each column is read and written by one iteration only, with its own value list, so the
		// threads need no locking.
		for (int x = 0; x < w; ++x)
		{
			std::vector<float> column;
			column.reserve(size_t(h));
			for (int y = 0; y < h; ++y)
			{
				const float v = f[size_t(y) * w + x];
				if (!isLeftOut(mask, x, y) && !(double(v) > kSaturation))
					column.push_back(v);
			}
			std::sort(column.begin(), column.end());
			// The index stays below the size for any non-empty column: 8 values give index 6, the
			// seventh smallest.
			const double scale =
				column.empty() ? 1.0 : double(column[size_t(double(float(column.size())) * kColumnPercentile)]);
			for (int y = 0; y < h; ++y)
			{
				float& v = f[size_t(y) * w + x];
				// Masked and saturated pixels are scaled too, though they had no say in the scale.
				// With scale 0.5, 0.3 becomes 0.6 and 0.7 is clamped to 1; a scale of zero or less
				// skips the division but not the clamp.
				if (scale > 0.0)
					v = float(v / scale);
				if (v > 1.0f)
					v = 1.0f;
			}
		}
	}

	bool PointExtraction::isAwayFromBorder(const Eigen::Vector2d& centre, double radius, int width, int height)
	{
		// Only half the radius must fit, so a disc may be partly cut off. With width 100 and
		// radius 8, centres from x = 4 to 95 pass.
		const double half = radius * 0.5;
		const double cx = centre.x(), cy = centre.y();
		if (half > cx || cx > (width - 1) - half || half > cy || cy > (height - 1) - half)
		{
			LOG_WARN(kCategory, "Discarding point close to image border (" << cx << "," << cy << "," << radius << ")");
			return false;
		}
		return true;
	}

	bool PointExtraction::hasBorderContrast(const MemImage& image, const Eigen::Vector2d& centre, double radius, double pointContrast)
	{
		if (!(pointContrast > 0.0))
			return true;
		const int w = image.width(), h = image.height();
		const double cx = centre.x(), cy = centre.y(), r = radius;
		double sum = 0.0;
		int count = 0;
		// The box is clipped to the image so that the loops read valid pixels only; the upper
		// bounds are exclusive.
		const int y0 = std::max(int(cy - r), 0), y1 = std::min(int(cy + r + 0.5), h - 1);
		const int x0 = std::max(int(cx - r), 0), x1 = std::min(int(cx + r + 0.5), w - 1);
		for (int y = y0; y < y1; ++y)
			for (int x = x0; x < x1; ++x)
				if (0.9 * r * r > (x - cx) * (x - cx) + (y - cy) * (y - cy))
				{
					sum += image.valueDouble(image.index(x, y));
					++count;
				}
		// An empty inner disc gives no mean (NaN), and no comparison with it fails.
		const double mean = sum / double(count);
		for (int i = 0; i < 8; ++i)
		{
			// Steps of 45°, starting on the positive x axis.
			const double angle = i * 0.125 * 2.0 * std::numbers::pi;
			const int px = int(cx + 1.5 * r * std::cos(angle) + 0.5), py = int(cy + 1.5 * r * std::sin(angle) + 0.5);
			// Samples outside the image are skipped rather than failed, so a marker near the
			// border is judged by the remaining ones.
			if (px < 0 || py < 0 || px >= w || py >= h)
				continue;
			// One dark sample is enough to reject. With a contrast of 0.2 and a mean of 100 the
			// limit is 120: a sample of 110 rejects the circle, 130 passes. As the limit is
			// relative, it does not depend on the scale of the pixel type.
			if ((pointContrast + 1.0) * mean > image.valueDouble(image.index(px, py)))
			{
				LOG_WARN(kCategory, "Discarding point with bad border contrast (" << cx << "," << cy << "," << r
																				  << "). If wrong, try to tune Point Contrast parameter");
				return false;
			}
		}
		return true;
	}

	bool PointExtraction::hasMarkerSize(double radius, double minDiameter, double maxDiameter)
	{
		// Both ends are inclusive. The watershed limited the area of the region; this limits the
		// circle actually fitted, which can differ from it.
		return minDiameter * 0.5 <= radius && radius <= maxDiameter * 0.5;
	}

	bool PointExtraction::acceptCircle(const MemImage& image, const Eigen::Vector2d& centre, double radius, double pointContrast,
									   double minDiameter, double maxDiameter)
	{
		// Short-circuiting gives at most one warning per circle; a circle that fails only on size
		// is dropped silently.
		return isAwayFromBorder(centre, radius, image.width(), image.height()) && hasBorderContrast(image, centre, radius, pointContrast) &&
			   hasMarkerSize(radius, minDiameter, maxDiameter);
	}

	void PointExtraction::assignTrackIds(std::vector<PointInfo>& points)
	{
		const int m = int(points.size());
		// Existing ids are overwritten; the last entry gets 0.
		for (int j = 0; j < m; ++j)
			points[size_t(j)].trackId = m - 1 - j;
	}

	void PointExtraction::removeOverlappingPoints(std::vector<PointInfo>& points)
	{
		std::vector<size_t> marked;
		// All pairs are judged before anything is erased, so chains vanish whole: with radius 5
		// and centres at x = 0, 4 and 8, the middle point condemns both others although those two
		// are 8 apart. Identical circles have distance 0 and both go.
		for (size_t j = 0; j < points.size(); ++j)
			for (size_t k = j + 1; k < points.size(); ++k)
			{
				const PointInfo& a = points[j];
				const PointInfo& b = points[k];
				const double d = (a.center - b.center).norm();
				if (a.radius > d || b.radius > d)
				{
					marked.push_back(j);
					marked.push_back(k);
					LOG_WARN(kCategory, "Discarding points that are too close to each other: (" << a.center.x() << "," << a.center.y() << ","
																								 << a.radius << ") and (" << b.center.x() << ","
																								 << b.center.y() << "," << b.radius << ")");
				}
			}
		std::sort(marked.begin(), marked.end());
		// A point in several pairs is marked several times; a repeated index would erase an
		// innocent neighbour.
		marked.erase(std::unique(marked.begin(), marked.end()), marked.end());
		// Erasing from the highest index down keeps the remaining indices valid.
		for (auto it = marked.rbegin(); it != marked.rend(); ++it)
			points.erase(points.begin() + std::ptrdiff_t(*it));
	}
}
