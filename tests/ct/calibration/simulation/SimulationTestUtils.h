#pragma once

#include "ct/calibration/ConeBeamCalibrationSimulationAlgorithm.h"
#include "ct/data/ConeBeamMetadata.h"

#include "host/core/Properties.h"
#include "host/lib/MemImage.h"
#include "host/lib/PointCloud.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>
#include <numbers>

namespace Ostrelan::CT::CalibrationSimulationTest
{
	/// The default helix written out directly: 24 markers, radius 50, 8 per marker, 2π/23 per marker,
	/// centred on height 0 (first at −88, last at 96).
	inline std::vector<Eigen::Vector3d> helix()
	{
		std::vector<Eigen::Vector3d> points;
		for (int k = 1; k <= 24; ++k)
		{
			const double a = k * 2.0 * std::numbers::pi / 23.0;
			points.emplace_back(50.0 * std::cos(a), 50.0 * std::sin(a), -96.0 + 8.0 * k);
		}
		return points;
	}

	/// Settings of a small, exact run: marker noise 0, no Poisson noise, spacing 1, the given frames.
	inline void configureRun(ConeBeamCalibrationSimulationAlgorithm& sim, int size, int frames, bool camera, bool em,
							 double angleRange = 30.0, bool exportMaps = false, int detectorSize = 400,
							 double spacing = 1.0)
	{
		Properties p;
		p.setParam("spacing", Eigen::Vector3d(spacing, spacing, spacing));
		p.setParam("phantomNoiseStd", 0.0);
		Properties* projections = p.addSubProperties("Projections");
		projections->setParam("width", size);
		projections->setParam("height", size);
		projections->setParam("numberOfFrames", frames);
		projections->setParam("addPoissonNoise", false);
		Properties* geometry = p.addSubProperties("Geometry");
		geometry->setParam("angleRange", angleRange);
		geometry->setParam("detSizeX", double(detectorSize));
		geometry->setParam("detSizeY", double(detectorSize));
		Properties* distortion = p.addSubProperties("Distortion");
		distortion->setParam("addCameraDistortion", camera);
		distortion->setParam("addElecMagDistortion", em);
		distortion->setParam("exportDeformationMaps", exportMaps);
		sim.configure(&p);
	}

	/// The 3×4 pixel camera of frame i of the set's geometry.
	inline ProjectiveGeometry::Matrix3x4d camera(const SharedImageSet& set, int i)
	{
		const ImageDescriptor& d = set.get(i)->descriptor();
		return ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(
			ConeBeamMetadata::get(const_cast<SharedImageSet&>(set)).geometry().matrix(i, set.size()), d.width, d.height);
	}

	/// Plain pinhole projection of a point in pixels.
	inline Eigen::Vector2d project(const ProjectiveGeometry::Matrix3x4d& P, const Eigen::Vector3d& X)
	{
		const Eigen::Vector3d x = P * X.homogeneous();
		return x.head<2>() / x.z();
	}

	/// Darkness-weighted centroid (pixels) of the window of half size 7 around a pixel position, weights
	/// the air value minus the pixel value where positive; nothing when the window leaves the frame.
	inline std::optional<Eigen::Vector2d> centroid(const SharedImage& frame, const Eigen::Vector2d& around, double air)
	{
		const MemImage* mem = frame.mem();
		const int w = mem->width(), h = mem->height();
		const int cx = int(std::lround(around.x())), cy = int(std::lround(around.y()));
		if (cx - 7 < 0 || cy - 7 < 0 || cx + 7 >= w || cy + 7 >= h)
			return std::nullopt;
		double sw = 0.0;
		Eigen::Vector2d s = Eigen::Vector2d::Zero();
		for (int y = cy - 7; y <= cy + 7; ++y)
			for (int x = cx - 7; x <= cx + 7; ++x)
			{
				const double v = std::max(0.0, air - mem->valueDouble(size_t(y) * size_t(w) + size_t(x)));
				sw += v;
				s += v * Eigen::Vector2d(x, y);
			}
		if (sw <= 0.0)
			return std::nullopt;
		return s / sw;
	}

	/// Image coordinates (origin at the centre) to pixels of a w × h frame of unit spacing.
	inline Eigen::Vector2d toPixel(const Eigen::Vector2d& image, int w, int h)
	{
		return image + Eigen::Vector2d((w - 1) / 2.0, (h - 1) / 2.0);
	}
}
