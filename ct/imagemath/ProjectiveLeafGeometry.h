#pragma once

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	class GeometryTagger;
}

/// The geometry quantities that several projective leaves register under one tagger key, computed once
/// here so that a shared tagger holds one value per key whichever leaf registered it.
namespace Ostrelan::CT::ProjectiveLeafGeometry
{
	/// One listed frame: detector width and height (mm), source-to-detector distance (mm) and the projected
	/// source position in texture coordinates (top-left origin, rows downwards).
	struct FrameQuantities
	{
		double width = 0.0;
		double height = 0.0;
		double distance = 0.0;
		Eigen::Vector2f sourceProjection = Eigen::Vector2f(0.5f, 0.5f);
	};

	/// The quantities of the listed frames, in list order (a repeated frame counts each time). Frames outside
	/// the set or without geometry give zeros and the centre.
	std::vector<FrameQuantities> frameQuantities(const SharedImageSet& projections, const std::vector<int>& frames);

	/// Σ height / Σ width and Σ distance / Σ width over the frames; 0 where the widths sum to 0.
	double verticalRatio(const std::vector<FrameQuantities>& q);
	double sourceDistanceRatio(const std::vector<FrameQuantities>& q);

	/// The uniform name without the "[]" that marks an array key.
	std::string arrayName(const std::string& uniformName);

	/// Registers the shared keys "DetSrcProj[]" (vec2 per frame), "DetVerRatio" and "DetSrcRatio" (float).
	void addSourceProjection(GeometryTagger& tagger);
	void addVerticalRatio(GeometryTagger& tagger);
	void addSourceDistanceRatio(GeometryTagger& tagger);
}
