#pragma once

#include "ct/imagemath/ProjectiveLeafTpl.h"

namespace Ostrelan::CT
{
	/// The redundancy weight of a laterally shifted (offset) detector as an image-expression leaf over a
	/// projection set. Θ is the distance, in detector widths, from the projected source position to the
	/// nearer vertical detector edge (signed: the edge lies at offset −Θ); x is a pixel's horizontal offset
	/// from the projected source position and R the source-to-detector distance, both in detector widths:
	///   w = 1 where |x| > |Θ|, else ½(1 + sin(π/2 · atan(x / R) / atan(Θ / R))),
	/// which falls to 0 at the nearer edge and satisfies w(x) + w(−x) = 1 inside the band. A source projected
	/// onto an edge (Θ = 0) gives 1 everywhere. GPU only: on the CPU it is the factor 1.
	class WangWeights : public ProjectiveLeafTpl<WangWeights>
	{
	public:
		static constexpr bool hasFrameIndex = true;
		static constexpr const char* nameStem = "WangWeights";

		/// The set must hold at least one image.
		explicit WangWeights(const SharedImageSet& projections) : ProjectiveLeafTpl(projections) {}
		WangWeights(const WangWeights& other) = default;

		ImageMath::DeviceStrategy deviceStrategy() const override { return ImageMath::DeviceStrategy::GpuOnly; }
		std::string evalString(bool tag) const override;

	private:
		friend class ProjectiveLeafTpl<WangWeights>;
		void initTagger(GeometryTagger& tagger) const;
		void ownUniforms(std::string& out, const std::string& prefix) const;
		void ownVariables(std::string& out, const std::string& prefix) const;
	};
}
