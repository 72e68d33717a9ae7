#pragma once

#include "ct/reconstruction/operators/LinearOperator.h"

namespace Ostrelan::CT
{
	/// Bridges between the image and the expression forms of LinearOperator. Variant 0 is the base of
	/// operators written on expressions (it supplies the image forms), variant 1 the base of operators
	/// written on images (it supplies the expression forms).
	template <int Variant>
	class LinearOperatorEvalInputExpr;

	template <>
	class LinearOperatorEvalInputExpr<0> : public LinearOperator
	{
	public:
		LinearOperatorEvalInputExpr(const SharedImageSet* domain, const SharedImageSet* range);
		LinearOperatorEvalInputExpr(const LinearOperatorEvalInputExpr& other) = default;
		LinearOperatorEvalInputExpr& operator=(const LinearOperatorEvalInputExpr& other) = default;
		~LinearOperatorEvalInputExpr() override;

		using LinearOperator::apply;
		using LinearOperator::applyAdjoint;
		/// x wrapped as an image-set leaf (nearest, clamp to edge, zero border) and handed to the
		/// expression form; its status is returned unchanged.
		Status apply(const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update = nullptr) const override;
		Status applyAdjoint(const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update = nullptr) const override;
	};

	template <>
	class LinearOperatorEvalInputExpr<1> : public LinearOperator
	{
	public:
		LinearOperatorEvalInputExpr(const SharedImageSet* domain, const SharedImageSet* range, bool splitChannels = false);
		LinearOperatorEvalInputExpr(const LinearOperatorEvalInputExpr& other) = default;
		LinearOperatorEvalInputExpr& operator=(const LinearOperatorEvalInputExpr& other) = default;
		~LinearOperatorEvalInputExpr() override;

		using LinearOperator::apply;
		using LinearOperator::applyAdjoint;
		/// The input evaluated into a float set laid out like x, then the image form. With the channel split
		/// on, an input whose channel count differs from x's while y's does too is processed in groups of
		/// x's channel count, one application per group (see the source for the exact rules).
		Status apply(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
			const ImageMath::ExprBase* update = nullptr) const override;
		Status applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
			const ImageMath::ExprBase* update = nullptr) const override;

		bool splitChannels() const { return m_splitChannels; }

	protected:
		bool m_splitChannels;

	private:
		Status applyExpression(bool adjoint, const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
			const ImageMath::ExprBase* update) const;
	};
}
