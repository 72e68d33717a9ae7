#pragma once

// The shared circular scan at the proportions of a clinical cone-beam scanner (source 500 mm from the
// axis, detector at 1000 mm, 1 mm pixels), with per-pixel fills, plain volumes and sphere chords for the
// weighting, filtering and reconstruction tests.

#include "tests/ct/CircularScanFixture.h"

#include "ct/data/GeometryGeneratorRegistration.h"

#include <algorithm>
#include <functional>

namespace Ostrelan::CT::ScanTest
{
	struct CircularScan : ScanFixture::CircularScan
	{
		CircularScan()
		{
			sod = 500.0;
			sdd = 1000.0;
			width = 96;
			height = 96;
			pixel = 1.0;
			frames = 180;
		}

		/// The projections with frame i pixel (u, v) filled by f (zero without).
		std::unique_ptr<SharedImageSet> makeProjections(const std::function<double(int, int, int)>& f = nullptr,
			PixelType type = PixelType::Float) const
		{
			registerGeometryGenerators();
			const int w = width;
			ScanFixture::Fill fill;
			if (f)
				fill = [&f, w](int i, size_t k) { return f(i, int(k % size_t(w)), int(k / size_t(w))); };
			return ScanFixture::CircularScan::makeProjections(type, false, fill);
		}
	};

	/// Length of the segment from a to b inside the sphere (centre, radius).
	inline double sphereChord(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& centre, double radius)
	{
		ScanFixture::Ellipsoid ball;
		ball.centre = centre;
		ball.axes = Eigen::Vector3d::Constant(radius);
		return ball.chord(a, b);
	}

	/// A float volume of n^3 voxels of the spacing, centred at the world origin, filled with value.
	inline std::unique_ptr<SharedImageSet> makeVolume(int n, double spacing, double value = 0.0)
	{
		auto set = ScanFixture::makeImages(1, n, n, n, PixelType::Float, [value](int, size_t) { return value; });
		set->get(0)->setSpacing(Eigen::Vector3d::Constant(spacing), true);
		return set;
	}

	/// World position of voxel (x, y, z) of a volume centred at the origin.
	inline Eigen::Vector3d voxelCentre(int n, double spacing, int x, int y, int z)
	{
		const double c = (n - 1) / 2.0;
		return Eigen::Vector3d(x - c, y - c, z - c) * spacing;
	}
}
