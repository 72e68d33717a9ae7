#pragma once

#include "ct/reconstruction/operators/LinearOperatorEvalInputExpr.h"

namespace Ostrelan::CT
{
	/// The discrete Laplacian of the images of one set: for every pixel p and channel,
	/// L x(p) = sum over the image's d axes k of (x(p + e_k) − 2·x(p)) + x(p − e_k), a neighbour outside the
	/// image taking the value of the nearest edge pixel. With this border rule the matrix is symmetric, so
	/// applyAdjoint is apply. Domain and range are the same set. Errors are logged under "CT.LaplaceOperator".
	class LaplaceOperator : public LinearOperatorEvalInputExpr<1>
	{
	public:
		/// The operator on the space's grid; the space is borrowed and must outlive the operator.
		explicit LaplaceOperator(const SharedImageSet& space);
		LaplaceOperator(const LaplaceOperator& other) = default;
		LaplaceOperator& operator=(const LaplaceOperator& other) = default;
		~LaplaceOperator() override;

		using LinearOperatorEvalInputExpr<1>::apply;
		using LinearOperatorEvalInputExpr<1>::applyAdjoint;

		/// y's image i receives L of x's image i for every image selected in x; other images of y are left
		/// alone. y's images need the channel count of x's; every image is checked before anything is written.
		Status apply(const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update = nullptr) const override;
		/// The same as apply.
		Status applyAdjoint(const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update = nullptr) const override;

		std::unique_ptr<LinearOperator> clone() const override;
	};
}
