#pragma once

#include "ct/reconstruction/problems/Functional.h"

#include <memory>

namespace Ostrelan::CT
{
	/// Isotropic total variation TV(x) = sum over images and voxels of |(D x)(p)|, D the forward differences
	/// (one channel per image axis). The base evaluates r = D x and applies D^T; this class sums the lengths
	/// of the gradient vectors for the value and normalises them, r / sqrt(|r|^2 + eps), for the gradient.
	/// Solvers recognise it by its dynamic type, so it adds no members and no settings.
	class IsotropicTV : public Functional
	{
	public:
		/// volumeSpace is borrowed by the difference operator and must outlive the functional; only its
		/// geometry matters.
		explicit IsotropicTV(const SharedImageSet& volumeSpace);
		~IsotropicTV() override;

		/// The smoothing constant of the gradient's denominator; the value has none.
		static constexpr float epsilon = 1e-32f;

	protected:
		/// Sum over every image (whatever r's selection) and voxel of sqrt(sum_c r_c^2), in double.
		float evalImpl(const SharedImageSet& r) const override;
		/// g_c = r_c / sqrt(sum_k r_k^2 + eps) on g's selected frames; g may be r itself.
		Status gradientImpl(const SharedImageSet& r, SharedImageSet& g) const override;
		/// Throws std::runtime_error("Not implemented"): total variation has no Hessian.
		std::unique_ptr<LinearOperator> hessianImpl(const SharedImageSet& r) const override;
	};
}
