#pragma once

#include "ct/data/SparseSharedImageSet.h"
#include "ct/reconstruction/operators/Status.h"
#include "host/core/Configurable.h"

#include <memory>
#include <vector>

namespace Ostrelan
{
	class Selection;
	class SharedImageSet;
}

namespace Ostrelan::ImageMath
{
	class ExprBase;
}

namespace Ostrelan::CT
{
	class LinearOperator;
	class LinearResidual;

	/// One scalar term of an objective: an outer function f, given by a subclass, of the linear residual
	/// r = A x - b. The base evaluates r into a cache it keeps between calls and applies the chain rule:
	/// the gradient is A^T grad f(r), the Hessian A^T H_f A. Without a residual f works on x itself.
	///
	/// The const operations rewrite the residual cache, so one functional serves one thread at a time.
	class Functional : public Configurable
	{
	public:
		Functional(std::unique_ptr<LinearOperator> A, SharedImageSet* b, bool hessianAtResidual);
		Functional(std::unique_ptr<LinearResidual> residual, bool hessianAtResidual);
		~Functional() override;
		Functional(const Functional&) = delete;
		Functional& operator=(const Functional&) = delete;

		/// Forwarded to the settings of the residual's operator; the functional has none of its own.
		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		/// Null without a residual.
		const LinearResidual* residual() const { return m_residual.get(); }
		/// The same, for callers that select frames of b (the solver loops set subsets on it).
		LinearResidual* residual() { return m_residual.get(); }

		/// Puts another b into the residual (nothing without a residual) and drops the residual cache, which
		/// refers to the frames of the b it was made for.
		void setMeasurements(SharedImageSet* b);

		/// f(A x - b).
		float eval(const SharedImageSet& x) const;
		/// grad receives A^T grad f(A x - b), combined with its content as update says (null: overwrite).
		/// subset (may be null) names the frames of the operator's range to work on.
		Status gradient(const SharedImageSet& x, SharedImageSet& grad, const Selection* subset = nullptr,
			const ImageMath::ExprBase* update = nullptr) const;
		/// A^T H_f A as an operator tree; null stands for the identity.
		std::unique_ptr<LinearOperator> hessian(const SharedImageSet& x) const;

		bool hessianAtResidual() const { return m_hessianAtResidual; }

	protected:
		/// f(r).
		virtual float evalImpl(const SharedImageSet& r) const = 0;
		/// g receives grad f(r); g may be r itself.
		virtual Status gradientImpl(const SharedImageSet& r, SharedImageSet& g) const = 0;
		/// The Hessian of f at r (or at x, see hessianAtResidual); null stands for the identity.
		virtual std::unique_ptr<LinearOperator> hessianImpl(const SharedImageSet& r) const = 0;

	private:
		std::unique_ptr<LinearResidual> m_residual;
		bool m_hessianAtResidual;
		mutable detail::SparseSharedImageSet m_residualCache;
		/// The frame shapes the cache was made for (see Functional.cpp).
		mutable std::vector<int> m_cacheShape;
	};
}
