#include "host/lib/FreeFormDeformation.h"

#include "host/lib/ImageDescriptorWorld.h"
#include "host/lib/SharedImage.h"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>

namespace Ostrelan
{
	namespace
	{
		/// The four uniform cubic B-spline weights of the control points i − 1 … i + 2 at fraction f of cell i.
		void splineWeights(double f, double w[4])
		{
			const double f2 = f * f, f3 = f2 * f;
			w[0] = (1.0 - f) * (1.0 - f) * (1.0 - f) / 6.0;
			w[1] = (3.0 * f3 - 6.0 * f2 + 4.0) / 6.0;
			w[2] = (-3.0 * f3 + 3.0 * f2 + 3.0 * f + 1.0) / 6.0;
			w[3] = f3 / 6.0;
		}
	}

	FreeFormDeformation::FreeFormDeformation(const Eigen::Vector3i& grid, const SharedImage& image)
		: m_gridSize(grid.cwiseMax(1))
	{
		const ImageDescriptorWorld placement = image.descriptorWorld();
		const Eigen::Vector3d extent = placement.extent();
		// Grid coordinates to image coordinates: the first control point on the lower face of the extent,
		// the last on the upper face; a single layer sits at the centre.
		Eigen::Matrix4d gridToImage = Eigen::Matrix4d::Identity();
		for (int a = 0; a < 3; ++a)
		{
			if (m_gridSize[a] > 1)
			{
				gridToImage(a, a) = extent[a] / double(m_gridSize[a] - 1);
				gridToImage(a, 3) = -extent[a] / 2.0;
			}
			else
				gridToImage(a, 3) = 0.0;
		}
		m_gridToWorld = placement.matrixToWorld() * gridToImage;
		// A flat axis (one layer, or an image without extent along it) maps every point onto index 0.
		Eigen::Matrix4d imageToGrid = Eigen::Matrix4d::Identity();
		for (int a = 0; a < 3; ++a)
		{
			const double step = gridToImage(a, a);
			const bool spread = m_gridSize[a] > 1 && step > 0.0 && std::isfinite(step);
			imageToGrid(a, a) = spread ? 1.0 / step : 0.0;
			imageToGrid(a, 3) = spread ? extent[a] / 2.0 / step : 0.0;
		}
		m_worldToGrid = imageToGrid * placement.matrixFromWorld();
		m_displacements.assign(controlPointCount(), Eigen::Vector3d::Zero());
	}

	FreeFormDeformation::~FreeFormDeformation() = default;

	size_t FreeFormDeformation::controlPointCount() const
	{
		return size_t(m_gridSize.x()) * size_t(m_gridSize.y()) * size_t(m_gridSize.z());
	}

	Eigen::Vector3d FreeFormDeformation::controlPointPosition(int i, int j, int k) const
	{
		return (m_gridToWorld * Eigen::Vector4d(i, j, k, 1.0)).head<3>();
	}

	bool FreeFormDeformation::setDisplacement(const std::vector<Eigen::Vector3f>& displacements)
	{
		if (displacements.size() != m_displacements.size())
			return false;
		for (size_t i = 0; i < displacements.size(); ++i)
			m_displacements[i] = displacements[i].cast<double>();
		return true;
	}

	bool FreeFormDeformation::setDisplacement(const std::vector<Eigen::Vector2f>& displacements)
	{
		if (displacements.size() != m_displacements.size())
			return false;
		for (size_t i = 0; i < displacements.size(); ++i)
			m_displacements[i] = Eigen::Vector3d(displacements[i].x(), displacements[i].y(), 0.0);
		return true;
	}

	Eigen::Vector3d FreeFormDeformation::displacement(const Eigen::Vector3d& point) const
	{
		const Eigen::Vector3d g = (m_worldToGrid * Eigen::Vector4d(point.x(), point.y(), point.z(), 1.0)).head<3>();
		int first[3];
		double w[3][4];
		for (int a = 0; a < 3; ++a)
		{
			const int n = m_gridSize[a];
			// Beyond the grid the nearest grid point's value holds.
			const double u = std::clamp(std::isfinite(g[a]) ? g[a] : 0.0, 0.0, double(n - 1));
			const int cell = std::min(int(std::floor(u)), std::max(n - 2, 0));
			splineWeights(u - cell, w[a]);
			first[a] = cell - 1;
		}
		// Plain sums: the deformation is evaluated per pixel and per fixed-point step by its users.
		double sum[3] = {0.0, 0.0, 0.0};
		const size_t nx = size_t(m_gridSize.x()), ny = size_t(m_gridSize.y());
		for (int c = 0; c < 4; ++c)
		{
			const size_t k = size_t(std::clamp(first[2] + c, 0, m_gridSize.z() - 1));
			for (int b = 0; b < 4; ++b)
			{
				const size_t j = size_t(std::clamp(first[1] + b, 0, m_gridSize.y() - 1));
				const double wjk = w[1][b] * w[2][c];
				const Eigen::Vector3d* row = m_displacements.data() + nx * (j + ny * k);
				for (int a = 0; a < 4; ++a)
				{
					const double* u = row[std::clamp(first[0] + a, 0, m_gridSize.x() - 1)].data();
					const double weight = w[0][a] * wjk;
					sum[0] += weight * u[0];
					sum[1] += weight * u[1];
					sum[2] += weight * u[2];
				}
			}
		}
		return Eigen::Vector3d(sum[0], sum[1], sum[2]);
	}
}
