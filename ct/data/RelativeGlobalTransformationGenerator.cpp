/*
 * Takes a frame's geometry from the wrapped generator and changes it with a single setup shared by
 * all frames. The mixin delivers the starting geometry through wrappedGeometry and the setup's
 * apply edits it in place, while clone and isEqual let generators be copied and compared through
 * the base class.
 */
#include "ct/data/RelativeGlobalTransformationGenerator.h"

namespace Ostrelan::CT
{
	RelativeGlobalTransformationGenerator::RelativeGlobalTransformationGenerator(const SharedImageSet& set)
		: RelativeGeneratorMixin(set)
	{
	}

	RelativeGlobalTransformationGenerator::~RelativeGlobalTransformationGenerator() = default;

	std::unique_ptr<GeometryGenerator> RelativeGlobalTransformationGenerator::clone() const
	{
		return std::make_unique<RelativeGlobalTransformationGenerator>(*this);
	}

	bool RelativeGlobalTransformationGenerator::isEqual(const GeometryGenerator& other) const
	{
		const auto* o = dynamic_cast<const RelativeGlobalTransformationGenerator*>(&other);
		// The null test comes first because o is read below. The matrices need only agree within a
		// relative 1e-8, so small rounding does not make two setups differ.
		if (!o || !RelativeGeneratorMixin::isEqual(other))
			return false;
		const RelativeTransformationSetupWrapper& a = p_transformationSetup.value();
		const RelativeTransformationSetupWrapper& b = o->p_transformationSetup.value();
		return a.p_reference.value() == b.p_reference.value() &&
			   a.p_transformation.value().isApprox(b.p_transformation.value(), 1e-8) &&
			   a.p_keepSourceFixedRelativeToDetector.value() == b.p_keepSourceFixedRelativeToDetector.value();
	}

	GeometryUtils::FullGeometryRepresentation RelativeGlobalTransformationGenerator::computeFullGeometryRepresentationImpl(
		const SharedImageSet& set, int frame) const
	{
		GeometryUtils::FullGeometryRepresentation g = wrappedGeometry(set, frame);
		p_transformationSetup.value().apply(g);
		return g;
	}
}
