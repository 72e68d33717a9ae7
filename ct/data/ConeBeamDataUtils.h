#pragma once

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	class ConeBeamGeometry;
	class ConeBeamMetadata;
	class DetectorPropertiesDataComponent;
}

/// Recognising and making cone-beam data, and the small accessors around it.
namespace Ostrelan::CT::Utils
{
	/// A set carrying a `ConeBeamMetadata`, of X-ray modality, whose property "topDown" is not false.
	bool isConeBeamData(const SharedImageSet& set);
	/// Sets "topDown", the X-ray modality override and adds a default metadata when there is none.
	void makeConeBeamData(SharedImageSet& set);
	std::unique_ptr<SharedImageSet> makeConeBeamData();

	ConeBeamMetadata& getConeBeamMetadata(SharedImageSet& set);
	const ConeBeamMetadata& getConeBeamMetadata(const SharedImageSet& set);
	DetectorPropertiesDataComponent* getCurvedDetectorDataComponent(SharedImageSet& set);
	const DetectorPropertiesDataComponent* getCurvedDetectorDataComponent(const SharedImageSet& set);
	DetectorPropertiesDataComponent& createCurvedDetectorDataComponent(SharedImageSet& set);
	DetectorPropertiesDataComponent& createCurvedDetectorDataComponent(const SharedImageSet& set);

	/// The width and height of every frame of the set, in order: what a step that works on the set in place
	/// hands on for saving. None when a frame is missing.
	std::optional<std::vector<Eigen::Vector2i>> frameSizes(const SharedImageSet& set);

	/// (detector width, source-to-detector distance) encoded in a legacy world-to-normalised-image
	/// matrix, scaled to the legacy geometry's "detSizeX" or "sourceDetDistance" when those are set.
	std::pair<double, double> getDetectorScaling(Eigen::Matrix4d matrix, const ConeBeamGeometry& geometry);
}
