#pragma once

#include <Eigen/Core>

#include <string>
#include <vector>

/// The per-image "geometry" text of plain X-ray shots: for each image 15 decimal numbers separated by white
/// space, five points x, y, z in the order top-right, top-left, bottom-right and bottom-left outer detector
/// corner, then the source. The shots become OpenGL projection and model-view matrices of the images after
/// a crop of `border` pixels at each side; the model-view includes the +90° turn about x that takes the
/// stored world (x, y, z) to the shot's points (x, −z, y).
namespace Ostrelan::CT::CornerShotGeometry
{
	/// The crop of every shot's image at each side (pixels).
	constexpr int kBorder = 16;
	/// Near and far planes of the OpenGL matrices, in the units of the points.
	constexpr double kNear = 10.0;
	constexpr double kFar = 10000.0;

	/// One projection and model-view matrix per image of the given sizes (uncropped width, height). The
	/// corners move in by the crop, by 1 − 2·border/width along the detector's width and 1 − 2·border/height
	/// along its height. False, with the reason in error and the lists untouched, unless the text holds
	/// exactly 15 finite numbers per image, every image is larger than the crop and every shot gives a
	/// camera.
	bool read(const std::string& text, const std::vector<Eigen::Vector2i>& sizes, int border,
			  std::vector<Eigen::Matrix4d>& projections, std::vector<Eigen::Matrix4d>& modelViews, std::string& error);
}
