#include "ct/reconstruction/fdk/FrameCoverage.h"

#include "ct/data/DetectorPropertiesDataComponent.h"
#include "ct/data/GeometryUtils.h"
#include "host/lib/SharedImageSet.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>

#include <omp.h>

namespace Ostrelan::CT::FrameCoverage
{
	bool countable(const SharedImageSet& b, const SharedImageSet& x)
	{
		if (b.mask(-1) || b.deformation(-1) || x.mask(-1) || x.deformation(-1) || DetectorPropertiesDataComponent::get(b))
			return false;
		for (int i = 0; i < b.size(); ++i)
			if (b.mask(i) || b.deformation(i))
				return false;
		for (int j = 0; j < x.size(); ++j)
			if (x.mask(j) || x.deformation(j) || x.get(j)->descriptor().channels != 1)
				return false;
		return true;
	}

	std::vector<Eigen::Matrix4d> matrices(const SharedImageSet& b, const SharedImageSet& x, int volume)
	{
		const Eigen::Matrix4d volumeToWorld = x.matrixToWorld(volume);
		const Selection selection = b.selection();
		std::vector<Eigen::Matrix4d> m;
		for (int i = 0; i < b.size(); ++i)
			if (selection.isSelected(i, Selection::EmptyIsAll))
				m.push_back(GeometryUtils::matrixGlToImageTopLeft(b, i) * volumeToWorld);
		return m;
	}

	namespace
	{
		/// The six conditions of "the frame sees the point" as affine functions a + b i of the voxel's index
		/// along a row: w > 0, w - z >= 0, w + x >= 0, w - x >= 0, w + y >= 0, w - y >= 0 (the first strict).
		struct RowConditions
		{
			double a[6];
			double b[6];

			RowConditions(const Eigen::Vector4d& c0, const Eigen::Vector4d& c1)
			{
				const double wa = c0.w(), wb = c1.w();
				const double as[6] = {wa, wa - c0.z(), wa + c0.x(), wa - c0.x(), wa + c0.y(), wa - c0.y()};
				const double bs[6] = {wb, wb - c1.z(), wb + c1.x(), wb - c1.x(), wb + c1.y(), wb - c1.y()};
				std::copy(as, as + 6, a);
				std::copy(bs, bs + 6, b);
			}

			bool sees(int i) const
			{
				if (!(a[0] + b[0] * i > 0.0))
					return false;
				for (int c = 1; c < 6; ++c)
					if (!(a[c] + b[c] * i >= 0.0))
						return false;
				return true;
			}
		};

		/// The interval [lo, hi] of indices in [0, n) that satisfy every condition (lo > hi when none does):
		/// bounds from the roots, then moved by the direct test where rounding put a root on the wrong side.
		void seenInterval(const RowConditions& r, int n, int& lo, int& hi)
		{
			double l = 0.0, h = n - 1;
			for (int c = 0; c < 6; ++c)
			{
				const double a = r.a[c], b = r.b[c];
				if (b == 0.0)
				{
					if (c == 0 ? !(a > 0.0) : !(a >= 0.0))
					{
						lo = 1;
						hi = 0;
						return;
					}
					continue;
				}
				const double root = -a / b;
				if (!std::isfinite(root))
				{
					lo = 1;
					hi = 0;
					return;
				}
				if (b > 0.0)
					l = std::max(l, std::ceil(root));
				else
					h = std::min(h, std::floor(root));
			}
			if (l > h)
			{
				lo = 1;
				hi = 0;
				return;
			}
			lo = int(l);
			hi = int(h);
			// The interval is exact up to rounding at its ends: settle them by the direct test.
			while (lo <= hi && !r.sees(lo))
				++lo;
			while (lo > 0 && r.sees(lo - 1))
				--lo;
			while (hi >= lo && !r.sees(hi))
				--hi;
			while (hi + 1 < n && hi >= lo && r.sees(hi + 1))
				++hi;
		}
	}

	bool forEachRow(const std::vector<Eigen::Matrix4d>& matrices, const Eigen::Vector3i& dimensions, const Eigen::Vector3d& extent,
		const std::function<void(int y, int z, const int* counts)>& visit, const std::function<bool()>& stop)
	{
		const int nx = dimensions.x(), ny = dimensions.y(), nz = dimensions.z();
		if (nx <= 0 || ny <= 0 || nz <= 0)
			return true;
		// Voxel centres in image millimetres: ((index + 0.5) / n - 0.5) * extent.
		const Eigen::Vector3d step = extent.cwiseQuotient(dimensions.cast<double>());
		const Eigen::Vector3d first = -0.5 * extent + 0.5 * step;
		// Only the calling thread (the team's first) asks `stop`; the others see its answer before their
		// next slice. Slices are handed out one by one, so the calling thread asks all along the walk.
		if (stop && stop())
			return false;
		std::atomic<bool> stopped{false};
#pragma omp parallel
		{
			std::vector<int> difference(size_t(nx) + 1);
#pragma omp for schedule(dynamic)
			for (int z = 0; z < nz; ++z)
			{
				if (stopped.load(std::memory_order_relaxed))
					continue;
				if (stop && omp_get_thread_num() == 0 && stop())
				{
					stopped.store(true, std::memory_order_relaxed);
					continue;
				}
				for (int y = 0; y < ny; ++y)
				{
					std::fill(difference.begin(), difference.end(), 0);
					const Eigen::Vector4d start(first.x(), first.y() + y * step.y(), first.z() + z * step.z(), 1.0);
					for (const Eigen::Matrix4d& m : matrices)
					{
						const RowConditions row(m * start, m.col(0) * step.x());
						int lo = 0, hi = -1;
						seenInterval(row, nx, lo, hi);
						if (lo > hi)
							continue;
						++difference[size_t(lo)];
						--difference[size_t(hi) + 1];
					}
					// The running sum of the interval ends is the count.
					for (int x = 1; x < nx; ++x)
						difference[size_t(x)] += difference[size_t(x) - 1];
					visit(y, z, difference.data());
				}
			}
		}
		return !stopped.load();
	}

	void count(const std::vector<Eigen::Matrix4d>& matrices, const Eigen::Vector3i& dimensions, const Eigen::Vector3d& extent, float* counts)
	{
		const size_t nx = size_t(std::max(dimensions.x(), 0)), ny = size_t(std::max(dimensions.y(), 0));
		forEachRow(matrices, dimensions, extent, [&](int y, int z, const int* row) {
			std::copy(row, row + nx, counts + (size_t(z) * ny + size_t(y)) * nx);
		});
	}
}
