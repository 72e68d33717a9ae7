#pragma once

#include "ct/imagemath/ProjectiveLeafTpl.h"

namespace Ostrelan::CT
{
	/// The cosine pre-weight of filtered backprojection as an image-expression leaf over a projection set:
	/// at every detector pixel the cosine of the angle between the pixel's ray and the ray through the
	/// projected source position,
	///   cos = 1 / sqrt(1 + |D|² / R²),  D = (tc − p) with its y scaled by height / width,  R = distance / width,
	/// the geometry taken from the frame of the pass (ratios of sums when a pass holds several frames).
	/// GPU only: on the CPU it is the factor 1.
	class CosProjectionAngle : public ProjectiveLeafTpl<CosProjectionAngle>
	{
	public:
		static constexpr bool hasFrameIndex = true;
		static constexpr const char* nameStem = "";

		/// The set must hold at least one image.
		explicit CosProjectionAngle(const SharedImageSet& projections) : ProjectiveLeafTpl(projections) {}
		CosProjectionAngle(const CosProjectionAngle& other) = default;

		ImageMath::DeviceStrategy deviceStrategy() const override { return ImageMath::DeviceStrategy::GpuOnly; }
		std::string evalString(bool tag) const override;

	private:
		friend class ProjectiveLeafTpl<CosProjectionAngle>;
		void initTagger(GeometryTagger& tagger) const;
	};
}
