#pragma once

#include "ct/reconstruction/operators/LinearOperator.h"
#include "ct/reconstruction/operators/Status.h"
#include "host/imagemath/ImageMath.h"

namespace Ostrelan::CT::detail
{
	/// Hands typed trees to an operator's expression forms: the input wrapped for the call, the update (when
	/// given) in a shared wrapper; the operator's status is returned unchanged.
	template <typename In>
	Status applyExpr(const LinearOperator& A, const ImageMath::ExprBaseTpl<In>& input, const SharedImageSet& x, SharedImageSet& y)
	{
		return A.apply(input.polyWrapper(), x, y, nullptr);
	}

	template <typename In, typename Up>
	Status applyExpr(const LinearOperator& A, const ImageMath::ExprBaseTpl<In>& input, const SharedImageSet& x, SharedImageSet& y,
		const ImageMath::ExprBaseTpl<Up>& update)
	{
		const auto wrapped = update.sharedPolyWrapper();
		return A.apply(input.polyWrapper(), x, y, wrapped.get());
	}

	template <typename In>
	Status applyAdjointExpr(const LinearOperator& A, const ImageMath::ExprBaseTpl<In>& input, const SharedImageSet& x, SharedImageSet& y)
	{
		return A.applyAdjoint(input.polyWrapper(), x, y, nullptr);
	}

	template <typename In, typename Up>
	Status applyAdjointExpr(const LinearOperator& A, const ImageMath::ExprBaseTpl<In>& input, const SharedImageSet& x, SharedImageSet& y,
		const ImageMath::ExprBaseTpl<Up>& update)
	{
		const auto wrapped = update.sharedPolyWrapper();
		return A.applyAdjoint(input.polyWrapper(), x, y, wrapped.get());
	}
}
