/*
 * Turns a spline into a voxel tube by testing voxel centres against a polyline. compute() checks
 * its input, makes a zeroed 8-bit image on the reference grid, samples the spline in world space
 * and, for each segment, visits just the voxels of a box around it. The box is found in pixel
 * space, but the distance is measured in world space. The finished set waits in m_output until
 * takeOutput().
 */
#include "host/lib/SplineLabelPainterAlgorithm.h"

#include "host/core/Log.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace Ostrelan
{
	namespace
	{
		constexpr const char* kSplineLabelPainterAlgorithmCategory = "SplineLabelPainterAlgorithm";

		/// Squared distance from p to the segment a–b.
		double squaredDistanceToSegment(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b)
		{
			const Eigen::Vector3d ab = b - a;
			const double len2 = ab.squaredNorm();
			// A zero-length segment gets t = 0, so the distance is that to a and nothing is
			// divided by zero.
			const double t = len2 > 0.0 ? std::clamp((p - a).dot(ab) / len2, 0.0, 1.0) : 0.0;
			return (a + t * ab - p).squaredNorm();
		}
	}

	// The reference is not owned and is first read in compute(), so it has to live until then; the
	// arguments are checked there too.
	SplineLabelPainterAlgorithm::SplineLabelPainterAlgorithm(const SharedImageSet* reference, Spline spline, double radius,
															 double adaptiveness)
		: m_reference(reference)
		, m_spline(std::move(spline))
		, m_radius(radius)
		, m_adaptiveness(adaptiveness)
	{
	}

	SplineLabelPainterAlgorithm::~SplineLabelPainterAlgorithm() = default;

	void SplineLabelPainterAlgorithm::compute()
	{
		setStatus(Running);
		// Dropped first, so that a failed run leaves no result of an earlier one.
		m_output.reset();
		const SharedImage* image = m_reference ? m_reference->get(0) : nullptr;
		// The negated comparison also refuses a NaN radius.
		if (!image || m_spline.points().empty() || !(m_radius >= 0.0) || m_adaptiveness != 0.0)
		{
			LOG_ERROR(kSplineLabelPainterAlgorithmCategory, "A spline label map needs a reference image, spline points, a radius of at least 0 and adaptiveness 0.");
			setStatus(InvalidInput);
			return;
		}
		const ImageDescriptorWorld grid = image->descriptorWorld();
		ImageDescriptor descriptor = grid.descriptor();
		descriptor.pixelType = PixelType::UByte;
		descriptor.channels = 1;
		descriptor.shift = 0.0;
		descriptor.scale = 1.0;
		std::unique_ptr<MemImage> labels = MemImage::create(descriptor);
		if (!labels)
		{
			setStatus(Failure);
			return;
		}
		auto* out = static_cast<unsigned char*>(labels->data());
		std::memset(out, 0, descriptor.byteSize());

		// The curve as a polyline fine enough that its distance error stays well below a voxel.
		const Eigen::Vector3d spacing = grid.descriptor().spacing;
		const double finest = std::max(spacing.minCoeff(), 1e-6);
		// A 10 mm control polygon with a finest spacing of 1 mm gives 4 · 10 / 0.25 + 2 = 162
		// samples. At the cap of a million the pieces get longer, but the tube has no gaps between
		// samples because segments, not points, are tested.
		double polygonLength = 0.0;
		for (size_t k = 1; k < m_spline.points().size(); ++k)
			polygonLength += (m_spline.points()[k] - m_spline.points()[k - 1]).norm();
		// A centripetal spline stays within a modest factor of its control polygon's length.
		const int count = int(std::clamp(std::ceil(4.0 * polygonLength / (0.25 * finest)) + 2.0, 2.0, 1.0e6));
		const std::vector<Eigen::Vector3d> curve = m_spline.points().size() == 1 ? m_spline.points() : m_spline.sample(count);

		const int W = descriptor.width, H = descriptor.height, D = descriptor.slices;
		const Eigen::Matrix4d toPixel = grid.worldToPixelMatrix();
		const Eigen::Matrix4d toWorld = grid.pixelToWorldMatrix();
		const double r2 = m_radius * m_radius;
		// The pixel-space reach of the radius along each axis (the grid may be rotated: use the largest).
		const double reach = m_radius / finest + 1.0;
		for (size_t k = 0; k < curve.size(); ++k)
		{
			const Eigen::Vector3d& a = curve[k];
			// The last point is paired with itself, which lets a one-point curve paint a ball.
			const Eigen::Vector3d& b = curve[std::min(k + 1, curve.size() - 1)];
			const Eigen::Vector3d pa = (toPixel * a.homogeneous()).hnormalized();
			const Eigen::Vector3d pb = (toPixel * b.homogeneous()).hnormalized();
			// A radius of 2 with a finest spacing of 0.5 reaches 2 / 0.5 + 1 = 5 voxels to each
			// side.
			const Eigen::Vector3d lo = pa.cwiseMin(pb).array() - reach;
			const Eigen::Vector3d hi = pa.cwiseMax(pb).array() + reach;
			const int x0 = std::max(0, int(std::floor(lo.x()))), x1 = std::min(W - 1, int(std::ceil(hi.x())));
			const int y0 = std::max(0, int(std::floor(lo.y()))), y1 = std::min(H - 1, int(std::ceil(hi.y())));
			const int z0 = std::max(0, int(std::floor(lo.z()))), z1 = std::min(D - 1, int(std::ceil(hi.z())));
			for (int z = z0; z <= z1; ++z)
				for (int y = y0; y <= y1; ++y)
					for (int x = x0; x <= x1; ++x)
					{
						unsigned char& v = out[(size_t(z) * size_t(H) + size_t(y)) * size_t(W) + size_t(x)];
						// Boxes of neighbouring segments overlap; a voxel already painted needs no
						// second distance test.
						if (v)
							continue;
						const Eigen::Vector3d p = (toWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
						if (squaredDistanceToSegment(p, a, b) <= r2)
							v = 1;
					}
		}

		auto output = std::make_unique<SharedImageSet>(std::move(labels));
		output->get(0)->setMatrixToWorld(grid.matrixToWorld());
		output->setModality(Data::LabelMap);
		m_output = std::move(output);
		setStatus(Success);
	}

	OwningDataList SplineLabelPainterAlgorithm::takeOutput()
	{
		return takeOutputFrom(m_output);
	}
}
