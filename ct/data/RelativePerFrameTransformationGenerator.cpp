/*
 * Changes the wrapped generator's geometry by a setup chosen for the frame at hand. The frame
 * number selects the detector data, whose persistent index then selects the setup, so the list of
 * setups need not follow the order of the frames in the set. A frame without a usable index ends
 * in an exception instead of an unchanged geometry.
 */
#include "ct/data/RelativePerFrameTransformationGenerator.h"

#include "ct/data/DetectorDataComponent.h"

#include <stdexcept>

namespace Ostrelan::CT
{
	RelativePerFrameTransformationGenerator::RelativePerFrameTransformationGenerator(const SharedImageSet& set)
		: RelativeGeneratorMixin(set)
	{
	}

	RelativePerFrameTransformationGenerator::~RelativePerFrameTransformationGenerator() = default;

	std::unique_ptr<GeometryGenerator> RelativePerFrameTransformationGenerator::clone() const
	{
		return std::make_unique<RelativePerFrameTransformationGenerator>(*this);
	}

	bool RelativePerFrameTransformationGenerator::isEqual(const GeometryGenerator& other) const
	{
		const auto* o = dynamic_cast<const RelativePerFrameTransformationGenerator*>(&other);
		// The counts are compared before the loop, so index i is valid in both lists.
		if (!o || !RelativeGeneratorMixin::isEqual(other) || o->numTransformationSetups() != numTransformationSetups())
			return false;
		for (int i = 0; i < numTransformationSetups(); ++i)
		{
			const RelativeTransformationSetupWrapper& a = transformationSetup(i);
			const RelativeTransformationSetupWrapper& b = o->transformationSetup(i);
			if (!a.p_transformation.value().isApprox(b.p_transformation.value(), 1e-8) ||
				a.p_keepSourceFixedRelativeToDetector.value() != b.p_keepSourceFixedRelativeToDetector.value())
				return false;
		}
		return true;
	}

	GeometryUtils::FullGeometryRepresentation RelativePerFrameTransformationGenerator::computeFullGeometryRepresentationImpl(
		const SharedImageSet& set, int frame) const
	{
		GeometryUtils::FullGeometryRepresentation g = wrappedGeometry(set, frame);
		const DetectorDataComponent* detector = DetectorDataComponent::get(set, frame);
		// Missing detector data gives -1 and so takes the same error path as an index out of
		// range. With 5 setups, index 4 uses the last one and index 5 throws.
		const int k = detector ? detector->p_persistentIndexAndRange.value().x() : -1;
		if (k < 0 || k >= numTransformationSetups())
			throw std::runtime_error("RelativePerFrameTransformationGenerator: frame " + std::to_string(frame) +
									 " has the persistent index " + std::to_string(k) + ", but " +
									 std::to_string(numTransformationSetups()) + " transformation setups exist.");
		transformationSetup(k).apply(g);
		return g;
	}
}
