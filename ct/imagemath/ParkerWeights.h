#pragma once

#include "ct/imagemath/ProjectiveLeafTpl.h"

namespace Ostrelan::CT
{
	/// The Parker redundancy weight of a short scan with over-scan as an image-expression leaf over a
	/// projection set. With β the frame's view angle (frame × angle range / (frames − 1): the range spans the
	/// first to the last frame), γ the pixel's fan angle in the sense of rotation, δ the half fan angle of the
	/// detector, ε the over-scan beyond π + 2δ and S(b) = 0 for b ≤ −½, 1 for b ≥ ½, ½(1 + sin πb) between:
	///   w = S(β / (2δ − 2γ + ε) − ½) − S((β − π + 2γ) / (2δ + 2γ + ε) − ½),
	/// so that conjugate rays (β, γ) and (β + π + 2γ, −γ) weigh 1 together. A vanishing denominator gives the
	/// step the smooth transition tends to. GPU only: on the CPU it is the factor 1.
	class ParkerWeights : public ProjectiveLeafTpl<ParkerWeights>
	{
	public:
		static constexpr bool hasFrameIndex = true;
		static constexpr const char* nameStem = "ParkerWeights";

		/// The set must hold at least one image.
		explicit ParkerWeights(const SharedImageSet& projections);
		ParkerWeights(const ParkerWeights& other) = default;

		ImageMath::DeviceStrategy deviceStrategy() const override { return ImageMath::DeviceStrategy::GpuOnly; }
		std::string evalString(bool tag) const override;

	private:
		friend class ProjectiveLeafTpl<ParkerWeights>;
		void initTagger(GeometryTagger& tagger) const;
		void ownUniforms(std::string& out, const std::string& prefix) const;
		void ownVariables(std::string& out, const std::string& prefix) const;

		/// The trajectory's angle range (degrees, signed by the direction of rotation), fitted once per leaf:
		/// every per-frame view of one expression shares it.
		double m_angleRange = 0.0;
	};
}
