#pragma once

#include "ct/reconstruction/operators/LinearOperatorEvalInputExpr.h"

#include <memory>

namespace Ostrelan::CT
{
	/// An operator that multiplies its input pixel by pixel with a diagonal image expression; its own
	/// adjoint. Operator trees recognise every diagonal operator and let it work in place.
	class DiagonalOperator : public LinearOperatorEvalInputExpr<0>
	{
	public:
		DiagonalOperator(const SharedImageSet* domain, const SharedImageSet* range);
		DiagonalOperator(const DiagonalOperator& other);
		DiagonalOperator(DiagonalOperator&& other);
		DiagonalOperator& operator=(const DiagonalOperator& other);
		DiagonalOperator& operator=(DiagonalOperator&& other);
		~DiagonalOperator() override;

		/// The diagonal as an independent expression (it stays valid after the operator is gone).
		virtual std::shared_ptr<ImageMath::ExprBase> diagonal() const = 0;
	};
}
