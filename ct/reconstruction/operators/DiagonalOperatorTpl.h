#pragma once

#include "ct/data/SparseSharedImageSet.h"
#include "ct/data/UpdateExpressionUtils.h"
#include "ct/reconstruction/operators/DiagonalOperator.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT
{
	/// A diagonal operator holding a copy of its diagonal expression E (a constant or an expression over
	/// image sets). apply writes, frame by frame, d * input into y, combined with y through the update
	/// expression; frames not selected in both x and y get d * 0. x and y must hold the same number of
	/// images, and a diagonal over images must serve every frame (one image, or as many as y).
	template <typename E>
	class DiagonalOperatorTpl : public DiagonalOperator
	{
	public:
		/// Domain and range (the domain when range is null) are borrowed.
		DiagonalOperatorTpl(const E& diagonal, const SharedImageSet& domain, const SharedImageSet* range = nullptr)
			: DiagonalOperatorTpl(diagonal, &domain, range ? range : &domain)
		{
		}
		/// An operator without reference sets, for the algebra's scalings of the identity, which has no
		/// space of its own; it cannot make work sets.
		DiagonalOperatorTpl(const E& diagonal, const SharedImageSet* domain, const SharedImageSet* range)
			: DiagonalOperator(domain, range)
			, m_diagonal(diagonal)
		{
		}
		~DiagonalOperatorTpl() override = default;

		using DiagonalOperator::apply;
		using DiagonalOperator::applyAdjoint;

		Status apply(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
			const ImageMath::ExprBase* update = nullptr) const override
		{
			const int n = y.size();
			const int d = m_diagonal.numImgs();
			if (x.size() != n || (d > 1 && d != n))
				return Status::InvalidInput;
			const int c = input.imgDesc().channels;
			const Selection xTaking = x.selection();
			const Selection yTaking = y.selection();
			// A product of another channel count would be written into y with channels dropped.
			for (int i = 0; i < n; ++i)
				if (xTaking.isSelected(i, Selection::EmptyIsAll) && yTaking.isSelected(i, Selection::EmptyIsAll) &&
					y.get(i)->descriptor().channels != c)
					return Status::InvalidInput;
			bool noVariable = false;
			auto result = detail::checkOutExprAndCreateUpdateExprAndTmpOut(update, y, c, true, &noVariable);
			if (noVariable)
				return Status::Failure;
			std::unique_ptr<SharedImageSet> temp = std::move(result.second);
			// The update reads the product from its own image, never from the one it writes.
			if (update && !temp)
				temp = detail::cloneContainer(y, std::nullopt, c);
			SharedImageSet& out = temp ? *temp : y;
			const Selection xSelection = x.selection();
			const Selection ySelection = y.selection();
			for (int i = 0; i < n; ++i)
			{
				SharedImage* o = out.get(i);
				// Work images may exist on the GPU only; the CPU evaluation writes a CPU copy.
				o->syncMem();
				ImageMath::Array<SharedImage> leaf(o);
				if (xSelection.isSelected(i, Selection::EmptyIsAll) && ySelection.isSelected(i, Selection::EmptyIsAll))
				{
					if (!input.atFrame(size_t(i))->eval(leaf))
						return Status::Failure;
					const auto frameDiagonal = m_diagonal.atFrame(i);
					// A diagonal over images can be refused (e.g. of another pixel type on the CPU): the frame
					// then holds the bare input, which must not pass for the product.
					if (!leaf.tryAssign(leaf * frameDiagonal))
						return Status::Failure;
				}
				else
					leaf.assign(ImageMath::Scalar<int>(0));
				if (update)
				{
					ImageMath::Array<SharedImage> yLeaf(y.get(i));
					if (!update->atFrame(size_t(i))->eval(yLeaf, o))
						return Status::Failure;
				}
			}
			return Status::Success;
		}

		Status applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
			const ImageMath::ExprBase* update = nullptr) const override
		{
			return apply(input, x, y, update);
		}

		/// The same diagonal on the same domain and range.
		std::unique_ptr<LinearOperator> clone() const override
		{
			return std::make_unique<DiagonalOperatorTpl>(m_diagonal, domainRef(), rangeRef());
		}

		std::shared_ptr<ImageMath::ExprBase> diagonal() const override { return m_diagonal.sharedPolyWrapper(); }

		const E& diagonalExpression() const { return m_diagonal; }

	private:
		E m_diagonal;
	};

	extern template class DiagonalOperatorTpl<ImageMath::Scalar<float>>;
	extern template class DiagonalOperatorTpl<ImageMath::Scalar<double>>;
}
