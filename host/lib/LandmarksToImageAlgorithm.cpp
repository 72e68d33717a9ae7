/*
 * Rasterises 3D points into float images, one output frame per target frame. compute maps the
 * points of a frame's clouds through that frame's world-to-pixel matrix and passes each 2D
 * position to drawDisc, which settles inner pixels directly and asks coverage for the rest. Frames
 * gather in a local set that becomes m_output only at the end, and m_output is emptied first, so a
 * refused run leaves no older result for takeOutput.
 */
#include "host/lib/LandmarksToImageAlgorithm.h"

#include "host/core/LogAndRefuse.h"
#include "host/lib/PointCloud.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace Ostrelan
{
	namespace
	{
		const char* const kLandmarksToImageAlgorithmCategory = "LandmarksToImageAlgorithm";

		/// The covered fraction of pixel (x, y) by the disc of radius r around c, from n × n samples.
		float coverage(int x, int y, const Eigen::Vector2d& c, double r, int n)
		{
			int inside = 0;
			for (int sy = 0; sy < n; ++sy)
				for (int sx = 0; sx < n; ++sx)
				{
					// Pixel centres sit on whole coordinates, so pixel x spans x − 0.5 to x + 0.5.
					// Samples lie mid-cell: n = 3 gives offsets −1/3, 0 and 1/3, n = 1 just the
					// centre.
					const double dx = x - 0.5 + (sx + 0.5) / n - c.x(), dy = y - 0.5 + (sy + 0.5) / n - c.y();
					if (dx * dx + dy * dy <= r * r)
						++inside;
				}
			return float(inside) / float(n * n);
		}

		void drawDisc(TypedImage<float>& image, const Eigen::Vector2d& c, double r, int n)
		{
			const ImageDescriptor& d = image.descriptor();
			// A NaN or infinite position has no defined conversion to int below.
			if (!c.allFinite())
				return;
			// The extra pixel of margin takes in partly covered rim pixels: c.x = 10.4 with r = 3
			// gives columns 6 to 15 before clamping. For c.x = −10 the range is 0 to −6, so
			// nothing is drawn.
			const int x0 = std::max(0, int(std::floor(c.x() - r - 1))), x1 = std::min(d.width - 1, int(std::ceil(c.x() + r + 1)));
			const int y0 = std::max(0, int(std::floor(c.y() - r - 1))), y1 = std::min(d.height - 1, int(std::ceil(c.y() + r + 1)));
			for (int y = y0; y <= y1; ++y)
				for (int x = x0; x <= x1; ++x)
				{
					// Pixels wholly inside the disc need no samples.
					const double fx = std::abs(x - c.x()) + 0.5, fy = std::abs(y - c.y()) + 0.5;
					// fx and fy reach to the pixel's farthest corner; if that lies in the disc,
					// the whole pixel does.
					const float value = fx * fx + fy * fy <= r * r ? 1.0f : coverage(x, y, c, r, n);
					image.at(x, y) = std::max(image.at(x, y), value);
				}
		}
	}

	LandmarksToImageAlgorithm::LandmarksToImageAlgorithm(SharedImageSet* target, std::vector<std::vector<PointCloud*>> clouds)
		: m_target(target)
		, m_clouds(std::move(clouds))
	{
	}

	LandmarksToImageAlgorithm::~LandmarksToImageAlgorithm() = default;

	void LandmarksToImageAlgorithm::compute()
	{
		setStatus(Running);
		m_output.reset();
		if (!m_target)
			return setStatus(logAndRefuse(InvalidInput, kLandmarksToImageAlgorithmCategory, "No target set."));
		if (radius < 0 || subsamples < 1)
			return setStatus(logAndRefuse(InvalidInput, kLandmarksToImageAlgorithmCategory,
										  "Invalid settings: radius " + std::to_string(radius) + ", subsamples " + std::to_string(subsamples) + "."));

		auto output = std::make_unique<SharedImageSet>();
		for (int i = 0; i < m_target->size(); ++i)
		{
			const SharedImage* frame = m_target->get(i);
			const ImageDescriptor& source = frame->descriptor();
			ImageDescriptor d(PixelType::Float, source.width, source.height, source.slices, 1);
			d.spacing = source.spacing;
			d.isMetric = source.isMetric;
			auto image = std::make_shared<TypedImage<float>>(d);
			std::fill(image->pointer(), image->pointer() + d.pixelCount(), 0.0f);
			if (size_t(i) < m_clouds.size())
			{
				// The mapped w is dropped without a division, so this matrix is taken to be
				// affine.
				const Eigen::Matrix4d worldToPixel = frame->worldToPixelMatrix();
				for (const PointCloud* cloud : m_clouds[size_t(i)])
					if (cloud)
						for (const Eigen::Vector3d& p : cloud->points())
							drawDisc(*image, (worldToPixel * p.homogeneous()).head<2>(), double(radius), subsamples);
			}
			auto shared = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(image));
			shared->setMatrixToWorld(frame->matrixToWorld());
			output->add(shared);
		}
		m_output = std::move(output);
		setStatus(Success);
	}

	OwningDataList LandmarksToImageAlgorithm::takeOutput()
	{
		return takeOutputFrom(m_output);
	}
}
