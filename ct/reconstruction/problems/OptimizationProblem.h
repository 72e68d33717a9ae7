#pragma once

#include "ct/reconstruction/operators/Status.h"
#include "host/core/Configurable.h"

#include <list>
#include <memory>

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
	class Functional;
	class LinearOperator;

	/// The objective an iterative solver minimises at a solution set x:
	///     f(x) = D(x) + sum over the enabled terms of factor_i * R_i(x).
	/// The owning form (problem kinds) owns its data term and terms; the non-owning form (a solver's view)
	/// shares the functionals and the weights of another problem but keeps its own enabled flags.
	class OptimizationProblem : public Configurable
	{
	public:
		/// One regularisation term as the operations see it.
		struct RegTerm
		{
			/// The weight, read at every use; it lives in the owning problem's RegTermOwning.
			float* factor = nullptr;
			/// Not owned; may be null.
			Functional* functional = nullptr;
			bool enabled = true;
		};

		/// One owned term.
		struct RegTermOwning
		{
			float factor = 1.f;
			std::unique_ptr<Functional> functional;
		};

		/// Refers to x and the data term and copies the list (sharing weights and functionals).
		OptimizationProblem(SharedImageSet& x, Functional* dataTerm, const std::list<RegTerm>& regTerms);
		/// Owns the data term and the terms; every term starts enabled.
		OptimizationProblem(SharedImageSet& x, std::unique_ptr<Functional> dataTerm, std::list<RegTermOwning> regTerms);
		~OptimizationProblem() override;
		OptimizationProblem(const OptimizationProblem&) = delete;
		OptimizationProblem& operator=(const OptimizationProblem&) = delete;

		SharedImageSet& currentSolution() { return m_x; }
		const SharedImageSet& currentSolution() const { return m_x; }
		/// False only for a view made without a data term; dataTerm() must not be called then.
		bool hasDataTerm() const { return m_dataTerm != nullptr; }
		Functional& dataTerm() { return *m_dataTerm; }
		const Functional& dataTerm() const { return *m_dataTerm; }
		std::list<RegTerm>& regTerms() { return m_regTerms; }
		const std::list<RegTerm>& regTerms() const { return m_regTerms; }

		float eval(const SharedImageSet& x) const;
		float eval() const;
		/// grad receives the gradient of f at x (the data term on the subset's frames, the terms on the whole
		/// solution), combined with its content as update says (null: overwrite).
		Status gradient(const SharedImageSet& x, SharedImageSet& grad, const Selection* subset = nullptr,
			const ImageMath::ExprBase* update = nullptr) const;
		Status gradient(SharedImageSet& grad, const Selection* subset = nullptr, const ImageMath::ExprBase* update = nullptr) const;
		/// H_D + sum over the enabled terms of (factor_i I) H_R_i, applied lazily; the caller owns it.
		std::unique_ptr<LinearOperator> hessian(const SharedImageSet& x) const;
		std::unique_ptr<LinearOperator> hessian() const;

		/// Reads the child group "DataTerm" and the groups "RegTerm" in order.
		void configure(const Properties* properties) override;
		/// Writes the child group "DataTerm" and one group "RegTerm" per term.
		void configuration(Properties* properties) const override;

	private:
		SharedImageSet& m_x;
		Functional* m_dataTerm;
		std::list<RegTerm> m_regTerms;
		std::unique_ptr<Functional> m_ownedDataTerm;
		std::list<RegTermOwning> m_ownedRegTerms;
	};
}
