#pragma once

#include "host/lib/Deformation.h"

#include <Eigen/Core>

#include <vector>

namespace Ostrelan
{
	class SharedImage;

	/// A smooth deformation given by a uniform cubic B-spline control grid that spans an image.
	///
	/// Along an axis with n > 1 control points they lie evenly from one face of the image's extent to the
	/// other (control point i at image coordinate −E/2 + i·E/(n − 1), E the extent along that axis); an axis
	/// with one control point (a grid size of 0 or 1) carries one layer, constant along that axis. So
	/// grid (9, 9, 0) on a frame gives gridSize() (9, 9, 1). The grid is placed in the world like the image
	/// at construction (its matrix to world).
	///
	/// Each control point carries a displacement in world units (world axes). The displacement at a point
	/// is the tensor-product cubic B-spline sum over the 4 × 4 × 4 nearest control points, whose indices are
	/// clamped at the grid's edges; at a control point the weights are 1/6, 2/3, 1/6 along each axis, and a
	/// constant set of displacements reproduces itself everywhere. Beyond the grid the value at the nearest
	/// point of the grid holds. CPU only: a GPU user samples it into a dense deformation first.
	class FreeFormDeformation : public Deformation
	{
	public:
		/// A zero displacement on a control grid of the given size over the image.
		FreeFormDeformation(const Eigen::Vector3i& grid, const SharedImage& image);
		~FreeFormDeformation() override;

		/// Control points per axis (at least 1 each).
		const Eigen::Vector3i& gridSize() const { return m_gridSize; }
		/// Number of control points: the product of gridSize().
		size_t controlPointCount() const;
		/// The control point (i, j, k) in world coordinates.
		Eigen::Vector3d controlPointPosition(int i, int j, int k) const;

		/// One displacement per control point, x fastest, then y, then z; the planar form leaves z at 0.
		/// A list of another length is refused (false) and changes nothing.
		bool setDisplacement(const std::vector<Eigen::Vector3f>& displacements);
		bool setDisplacement(const std::vector<Eigen::Vector2f>& displacements);
		/// The control displacements, x fastest.
		const std::vector<Eigen::Vector3d>& displacements() const { return m_displacements; }

		Eigen::Vector3d displacement(const Eigen::Vector3d& point) const override;
		using Deformation::displacement;

	private:
		Eigen::Vector3i m_gridSize;
		/// World to control-grid coordinates (control point (i, j, k) at (i, j, k)).
		Eigen::Matrix4d m_worldToGrid;
		Eigen::Matrix4d m_gridToWorld;
		std::vector<Eigen::Vector3d> m_displacements;
	};
}
