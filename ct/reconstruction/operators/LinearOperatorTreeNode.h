#pragma once

#include "ct/reconstruction/operators/LinearOperatorEvalInputExpr.h"

#include <memory>

namespace Ostrelan::CT
{
	/// The sum or the product of two owned operators. Domain: the second operand's domain; range: the
	/// first operand's range. A product keeps an intermediate set for the second operand's result, made
	/// on first need and reused by every later call, so one node must not be applied from two threads at
	/// once.
	class LinearOperatorTreeNode : public LinearOperatorEvalInputExpr<0>
	{
	public:
		enum CompositionMode : int32_t
		{
			Sum = 0,     ///< first + second
			Product = 1  ///< first * second: the second operand is applied first
		};

		/// Throws std::invalid_argument when an operand is missing.
		LinearOperatorTreeNode(std::unique_ptr<LinearOperator> first, std::unique_ptr<LinearOperator> second, CompositionMode mode);
		/// Releases the intermediate set, then the second and the first operand.
		~LinearOperatorTreeNode() override;

		using LinearOperatorEvalInputExpr<0>::apply;
		using LinearOperatorEvalInputExpr<0>::applyAdjoint;
		Status apply(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
			const ImageMath::ExprBase* update = nullptr) const override;
		Status applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
			const ImageMath::ExprBase* update = nullptr) const override;
		/// A node of the same mode over clones of both operands, without an intermediate set.
		std::unique_ptr<LinearOperator> clone() const override;
		std::unique_ptr<SharedImageSet> createDomainSis() const override;
		std::unique_ptr<SharedImageSet> createRangeSis() const override;

		CompositionMode mode() const { return m_mode; }
		const LinearOperator& first() const { return *m_first; }
		const LinearOperator& second() const { return *m_second; }
		/// The product's intermediate set, null until a call needed it.
		const SharedImageSet* intermediateSet() const { return m_intermediate.get(); }

	private:
		Status applyProduct(bool adjoint, const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
			const ImageMath::ExprBase* update) const;
		Status applySum(bool adjoint, const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
			const ImageMath::ExprBase* update) const;

		std::unique_ptr<LinearOperator> m_first;
		std::unique_ptr<LinearOperator> m_second;
		CompositionMode m_mode;
		mutable std::unique_ptr<SharedImageSet> m_intermediate;
	};

	/// a * b (b applied first). A null operand stands for the identity and is dropped.
	std::unique_ptr<LinearOperator> operator*(std::unique_ptr<LinearOperator> a, std::unique_ptr<LinearOperator> b);
	/// s * a: a scaling of a's range after a. With a null a (the identity) the scaling alone.
	std::unique_ptr<LinearOperator> operator*(float s, std::unique_ptr<LinearOperator> a);
	/// a * s: a scaling of a's domain before a. With a null a the scaling alone.
	std::unique_ptr<LinearOperator> operator*(std::unique_ptr<LinearOperator> a, float s);
	/// a + b. A null operand is replaced by an explicit identity; two null operands give twice the identity.
	std::unique_ptr<LinearOperator> operator+(std::unique_ptr<LinearOperator> a, std::unique_ptr<LinearOperator> b);
}
