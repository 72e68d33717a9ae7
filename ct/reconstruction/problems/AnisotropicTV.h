#pragma once

#include "ct/reconstruction/problems/Functional.h"

#include <memory>

namespace Ostrelan::CT
{
	/// Anisotropic total variation TV(x) = sum over images, voxels and axes of |(D x)_c(v)|, D the forward
	/// differences. The base evaluates r = D x and applies D^T, so the gradient is D^T sign(D x).
	class AnisotropicTV : public Functional
	{
	public:
		/// x is borrowed by the difference operator and must outlive the functional.
		explicit AnisotropicTV(const SharedImageSet& x);
		~AnisotropicTV() override;

	protected:
		/// Sum of |r| over every image (whatever r's selection), voxel and channel, in double.
		float evalImpl(const SharedImageSet& r) const override;
		/// g receives sign(r) (0 for 0 and NaN) on its selected frames; g may be r itself.
		Status gradientImpl(const SharedImageSet& r, SharedImageSet& g) const override;
		/// Throws std::runtime_error("Not implemented"): total variation has no Hessian.
		std::unique_ptr<LinearOperator> hessianImpl(const SharedImageSet& r) const override;
	};
}
