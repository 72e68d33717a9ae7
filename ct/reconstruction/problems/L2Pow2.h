#pragma once

#include "ct/reconstruction/problems/Functional.h"

#include <memory>

namespace Ostrelan::CT
{
	/// The squared L2 norm f(r) = 1/2 |r|^2 of the residual r = A x - b: value 1/2 |A x - b|^2, gradient
	/// A^T (A x - b), Hessian A^T A (no factor 2). The least-squares data term; solvers recognise it by its
	/// dynamic type, so it adds no members and no settings.
	class L2Pow2 : public Functional
	{
	public:
		/// A is owned (null: the identity), b borrowed (null: zero) and must outlive the functional.
		L2Pow2(std::unique_ptr<LinearOperator> A, SharedImageSet* b);
		/// A residual made elsewhere; null makes the functional work on x itself.
		explicit L2Pow2(std::unique_ptr<LinearResidual> residual);
		~L2Pow2() override;

	protected:
		/// 1/2 the sum of the squared mapped values over every frame, voxel and channel, summed in double.
		float evalImpl(const SharedImageSet& r) const override;
		/// g receives r: the 1/2 of the value and the 2 of the derivative cancel.
		Status gradientImpl(const SharedImageSet& r, SharedImageSet& g) const override;
		/// Null, the identity, so that the Hessian of the functional is A^T A.
		std::unique_ptr<LinearOperator> hessianImpl(const SharedImageSet& r) const override;
	};
}
