#pragma once

#include "ct/reconstruction/operators/LinearOperatorEvalInputExpr.h"

namespace Ostrelan::CT
{
	/// The discrete gradient of the images of a set: apply maps an image u of d axes (d = 3 with several
	/// slices, else 2 with several rows, else 1) to an image of d channels, channel k holding the forward
	/// difference u(p + e_k) − u(p) along image axis k (x, y, z), with u = 0 outside the image;
	/// applyAdjoint maps such a gradient back with the exact transpose, sum over k of g_k(p − e_k) − g_k(p).
	/// Work goes image by image, on the GPU when the output is a floating-point image and the host's
	/// expression evaluation takes the stencil, else on the CPU in the output image's pixel type (the input
	/// must then have that pixel type too). Errors are logged under "CT.FiniteDifferences".
	class FiniteDifferences : public LinearOperatorEvalInputExpr<1>
	{
	public:
		/// The operator on the domain's grid; the range is made on demand by createRangeSis. The domain is
		/// borrowed and must outlive the operator.
		explicit FiniteDifferences(const SharedImageSet& domain);
		FiniteDifferences(const FiniteDifferences& other) = default;
		FiniteDifferences& operator=(const FiniteDifferences& other) = default;
		~FiniteDifferences() override;

		using LinearOperatorEvalInputExpr<1>::apply;
		using LinearOperatorEvalInputExpr<1>::applyAdjoint;

		/// y's image i receives the gradient of x's image i when the image is selected in both sets, zeros when
		/// it is selected in one of them; images selected in neither are left alone. x's images taking part
		/// need one channel, y's as many channels as x's image has axes. Every image is checked before
		/// anything is written: a mismatch gives InvalidInput and leaves y unchanged.
		Status apply(const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update = nullptr) const override;
		/// y's image i receives the transpose applied to g's image i when the image is selected in both sets,
		/// zeros otherwise. y's images need one channel, g's as many as y's image has axes.
		Status applyAdjoint(const SharedImageSet& g, SharedImageSet& y, const ImageMath::ExprBase* update = nullptr) const override;

		std::unique_ptr<LinearOperator> clone() const override;
		/// A set laid out like the domain (its pixel type, masks, matrices, selection) with d channels, d the
		/// number of axes of the domain's focused image.
		std::unique_ptr<SharedImageSet> createRangeSis() const override;

	private:
		Status run(bool adjoint, const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update) const;
	};
}
