#pragma once

#include "ct/reconstruction/operators/LinearOperator.h"

namespace Ostrelan::CT
{
	/// Owns an operator and applies its adjoint: apply calls the wrapped applyAdjoint and the reverse.
	/// Domain and range are the wrapped operator's range and domain.
	class LinearOperatorAdjointWrapper : public LinearOperator
	{
	public:
		/// Throws std::invalid_argument for a null operator.
		explicit LinearOperatorAdjointWrapper(std::unique_ptr<LinearOperator> op);
		~LinearOperatorAdjointWrapper() override;

		Status apply(const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update = nullptr) const override;
		Status apply(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
			const ImageMath::ExprBase* update = nullptr) const override;
		Status applyAdjoint(const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update = nullptr) const override;
		Status applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
			const ImageMath::ExprBase* update = nullptr) const override;
		std::unique_ptr<LinearOperator> clone() const override;

		/// Settings are those of the wrapped operator.
		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		const LinearOperator& wrapped() const { return *m_op; }

	private:
		std::unique_ptr<LinearOperator> m_op;
	};
}
