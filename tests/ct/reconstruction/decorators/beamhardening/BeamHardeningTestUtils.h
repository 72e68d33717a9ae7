#pragma once

// Scans, analytic cylinder phantoms and small reconstruction grids for the beam-hardening tests.

#include "ct/reconstruction/decorators/beamhardening/BeamHardeningCompensation.h"
#include "ct/reconstruction/frontend/ReconstructionAlgorithm.h"

#include "host/lib/ImageDescriptorWorld.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "tests/ct/CircularScanFixture.h"

#include <cmath>
#include <functional>
#include <memory>

namespace Ostrelan::CT::BeamHardeningTest
{
	/// A circular scan whose detector sees a cylinder of radius 25 mm about the z axis whole.
	inline ScanFixture::CircularScan scan(int frames = 48)
	{
		ScanFixture::CircularScan s;
		s.sod = 200.0;
		s.sdd = 400.0;
		s.width = 72;
		s.height = 16;
		s.pixel = 1.6;
		s.frames = frames;
		return s;
	}

	/// A cylinder along z (an ellipsoid far longer than the field of view).
	inline ScanFixture::Ellipsoid cylinder(double radius, const Eigen::Vector3d& centre = Eigen::Vector3d::Zero())
	{
		ScanFixture::Ellipsoid e;
		e.centre = centre;
		e.axes = Eigen::Vector3d(radius, radius, 1e4);
		return e;
	}

	/// Projections holding f(chord lengths) per pixel: the function gets the frame and the ray's end points.
	inline std::unique_ptr<SharedImageSet> projections(const ScanFixture::CircularScan& s,
		const std::function<double(const Eigen::Vector3d&, const Eigen::Vector3d&)>& f)
	{
		return s.makeProjections(PixelType::Float, false, [&](int frame, size_t k) {
			const double u = double(k % size_t(s.width)), v = double(k / size_t(s.width));
			return f(s.source(frame), s.pixelPoint(frame, u, v));
		});
	}

	/// A float grid of n × n × slices voxels of 1 mm, centred at the origin.
	inline ImageDescriptorWorld grid(int n, int slices)
	{
		ImageDescriptor d(PixelType::Float, n, n, slices, 1);
		d.setSpacing(Eigen::Vector3d::Ones(), true);
		return ImageDescriptorWorld(d, Eigen::Matrix4d::Identity());
	}

	/// The FDK reconstruction of a projection set on the grid (null when it fails).
	inline std::unique_ptr<SharedImageSet> reconstruct(SharedImageSet& projections, const ImageDescriptorWorld& volume)
	{
		ReconstructionAlgorithm reconstruction(projections);
		reconstruction.p_problem = std::string("LeastSquaresProblem");
		reconstruction.p_solver = std::string("FDK");
		reconstruction.setVolumeDescriptor(volume, false);
		reconstruction.compute();
		if (reconstruction.status() != 0 || !reconstruction.reconstruction())
			return nullptr;
		return reconstruction.reconstruction()->clone();
	}

	/// Mean of the volume's voxels whose distance from the z axis lies in [r0, r1), over the central
	/// slices (|z| below 3 mm).
	inline double ringMean(const SharedImageSet& volume, double r0, double r1)
	{
		const MemImage* mem = volume.get(0)->mem();
		const ImageDescriptor& d = mem->descriptor();
		double sum = 0.0;
		int count = 0;
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					const double px = x - (d.width - 1) / 2.0, py = y - (d.height - 1) / 2.0, pz = z - (d.slices - 1) / 2.0;
					const double r = std::hypot(px, py);
					if (r >= r0 && r < r1 && std::abs(pz) < 3.0)
					{
						sum += mem->valueDouble(size_t(d.index(x, y, z)));
						++count;
					}
				}
		return count > 0 ? sum / count : 0.0;
	}
}
