/*
 * Declares a generator that alters another generator's geometry with a separate setup per frame.
 * The setups are inherited as a list addressed by persistent index, not by frame position, so the
 * list must reach beyond the largest index that is asked for.
 */
#pragma once

#include "ct/data/PerFrameTransformationGeneratorBase.h"
#include "ct/data/RelativeGeneratorMixin.h"

namespace Ostrelan::CT
{
	/// The wrapped generator's geometry with each frame's own transformation applied, found by the
	/// frame's persistent index.
	class RelativePerFrameTransformationGenerator
		: public detail::RelativeGeneratorMixin<detail::PerFrameTransformationGeneratorBase>
	{
	public:
		RelativePerFrameTransformationGenerator() = default;
		explicit RelativePerFrameTransformationGenerator(const SharedImageSet& set);
		// clone relies on this copy, and a move falls back to it because no implicit move is
		// declared.
		RelativePerFrameTransformationGenerator(const RelativePerFrameTransformationGenerator& other) = default;
		~RelativePerFrameTransformationGenerator() override;

		std::unique_ptr<GeometryGenerator> clone() const override;
		std::string id() const override { return "RelativePerFrameTransformationGenerator"; }

	protected:
		bool isEqual(const GeometryGenerator& other) const override;

	private:
		GeometryUtils::FullGeometryRepresentation computeFullGeometryRepresentationImpl(const SharedImageSet& set,
																						int frame) const override;
	};
}
