/*
 * Declares a generator that alters another generator's frame geometry by one setup common to all
 * frames. The inherited classes supply the wrapped geometry and the setup, so this class adds no
 * data, only copying, comparison and the computation for one frame.
 */
#pragma once

#include "ct/data/GlobalTransformationGeneratorBase.h"
#include "ct/data/RelativeGeneratorMixin.h"

namespace Ostrelan::CT
{
	/// The wrapped generator's geometry with one transformation applied to every frame.
	class RelativeGlobalTransformationGenerator : public detail::RelativeGeneratorMixin<detail::GlobalTransformationGeneratorBase>
	{
	public:
		RelativeGlobalTransformationGenerator() = default;
		explicit RelativeGlobalTransformationGenerator(const SharedImageSet& set);
		// Used by clone. With it declared there is no implicit move, so a move copies.
		RelativeGlobalTransformationGenerator(const RelativeGlobalTransformationGenerator& other) = default;
		~RelativeGlobalTransformationGenerator() override;

		std::unique_ptr<GeometryGenerator> clone() const override;
		std::string id() const override { return "RelativeGlobalTransformationGenerator"; }

	protected:
		bool isEqual(const GeometryGenerator& other) const override;

	private:
		GeometryUtils::FullGeometryRepresentation computeFullGeometryRepresentationImpl(const SharedImageSet& set,
																						int frame) const override;
	};
}
