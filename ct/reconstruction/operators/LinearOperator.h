#pragma once

#include "ct/reconstruction/operators/Block.h"
#include "host/core/Configurable.h"

#include <memory>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::ImageMath
{
	class ExprBase;
}

namespace Ostrelan::CT
{
	class LinearOperatorAdjointWrapper;

	/// A linear map A from the images of a domain set to the images of a range set. Both sets are borrowed
	/// and must outlive the operator (and its clones); either reference may be null for an operator that
	/// overrides everything that would read it.
	///
	/// Update expressions. Every application takes an optional update expression that says how the result
	/// meets what the output set already holds: its ImageMath::Variable stands for the result at the same
	/// pixel, leaves over the output for the output's content before the call. Null means the result
	/// replaces the output; y + s * Variable adds s * A x; w * Variable weights the result. An update that
	/// holds no Variable would throw the result away, so operators refuse it with Status::Failure and leave
	/// the output untouched.
	class LinearOperator : public Block, public Configurable
	{
	public:
		LinearOperator(const SharedImageSet* domain, const SharedImageSet* range);
		/// Copies the settings part and the two references; the sets are not copied.
		LinearOperator(const LinearOperator& other);
		LinearOperator& operator=(const LinearOperator& other);
		~LinearOperator() override = 0;

		/// With an empty output list, a range set is made and appended first; then, for exactly one image set
		/// in and out, the image form of apply is run into it. Any other list shape gives InvalidInput.
		Status runBlock(DataList& in, DataList& out) override;

		/// y receives A x, combined with y as update says.
		virtual Status apply(const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update = nullptr) const = 0;
		/// The same with an expression as operand; x gives the operand's frame layout.
		virtual Status apply(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
			const ImageMath::ExprBase* update = nullptr) const = 0;
		/// y receives the adjoint applied to x.
		virtual Status applyAdjoint(const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update = nullptr) const = 0;
		virtual Status applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
			const ImageMath::ExprBase* update = nullptr) const = 0;

		/// A new, independent operator of the same class on the same reference sets computing the same map.
		virtual std::unique_ptr<LinearOperator> clone() const = 0;
		/// Float work sets shaped like the domain (range) reference; owned by the caller.
		virtual std::unique_ptr<SharedImageSet> createDomainSis() const;
		virtual std::unique_ptr<SharedImageSet> createRangeSis() const;

		const SharedImageSet* domainRef() const { return m_domain; }
		const SharedImageSet* rangeRef() const { return m_range; }

		/// The adjoint as an operator of its own, around a clone of this one.
		std::unique_ptr<LinearOperatorAdjointWrapper> adjoint() const;

	private:
		const SharedImageSet* m_domain;
		const SharedImageSet* m_range;
	};
}
