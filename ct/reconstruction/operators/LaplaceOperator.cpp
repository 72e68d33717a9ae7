/*
 * Computes the discrete Laplacian image by image as an ImageMath expression. The image form of
 * apply checks image counts and the selected frames' channel counts, then hands runPerImage the
 * update and two callbacks: one picks the frames, the other evaluates the stencil for a frame. The
 * adjoint takes the same route, and an expression operand is first evaluated into a float set by
 * the base class.
 */
#include "ct/reconstruction/operators/LaplaceOperator.h"

#include "ct/reconstruction/operators/PerImageUpdate.h"
#include "ct/reconstruction/operators/StencilEvaluation.h"
#include "host/core/Log.h"
#include "host/lib/SharedImageSet.h"

#include <string>

namespace Ostrelan::CT
{
	namespace LaplaceOperatorDetail
	{
		constexpr const char* kCategory = "CT.LaplaceOperator";

		using InputLeaf = ImageMath::Array<const SharedImage, void, 0>;

		/// (x(p + e_k) − 2·x(p)) + x(p − e_k), neighbours clamped to the image's edge.
		auto axisTerm(const InputLeaf& x, int k)
		{
			// Unit step along axis k: k = 1 gives (0, 1, 0), so the term reads the neighbours one
			// row either side.
			const int a = k == 0 ? 1 : 0, b = k == 1 ? 1 : 0, c = k == 2 ? 1 : 0;
			return (detail::shiftedLeaf(x, a, b, c) - 2.0 * x) + detail::shiftedLeaf(x, -a, -b, -c);
		}

		bool evaluateLaplacian(const SharedImage& input, SharedImage& output, std::string& why)
		{
			// With clamping, a neighbour beyond the edge equals the edge pixel and adds no
			// difference: a 1D row 3, 5, 9 gives 2, 2, −4, which sums to zero.
			const InputLeaf x(&input, false, ImageMath::MagFilter::Nearest, ImageMath::Wrap::ClampToEdge, {0.f, 0.f, 0.f, 0.f});
			switch (input.descriptor().dimension())
			{
				case 1:
					return detail::evaluateStencil(input, output, axisTerm(x, 0), why);
				case 2:
					return detail::evaluateStencil(input, output, axisTerm(x, 0) + axisTerm(x, 1), why);
				case 3:
					return detail::evaluateStencil(input, output, (axisTerm(x, 0) + axisTerm(x, 1)) + axisTerm(x, 2), why);
			}
			why = "the input has no axes";
			return false;
		}
	}

	LaplaceOperator::LaplaceOperator(const SharedImageSet& space) : LinearOperatorEvalInputExpr<1>(&space, &space) {}

	LaplaceOperator::~LaplaceOperator() = default;

	Status LaplaceOperator::apply(const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update) const
	{
		using LaplaceOperatorDetail::kCategory;
		using LaplaceOperatorDetail::evaluateLaplacian;
		if (!detail::imageCountsFit(kCategory, x, y))
			return Status::InvalidInput;
		const Selection& sx = x.selection();
		for (int i = 0; i < x.size(); ++i)
		{
			// Frames not selected in x are skipped, so their channel counts may differ.
			if (sx.isSelected(i, Selection::EmptyIsAll) && y.get(i)->descriptor().channels != x.get(i)->descriptor().channels)
			{
				LOG_ERROR(kCategory, "Number of channels in output not correct.");
				return Status::InvalidInput;
			}
		}

		return detail::runPerImage(kCategory, y, x.get(0)->descriptor().channels, update,
			[&](int i) { return sx.isSelected(i, Selection::EmptyIsAll); },
			[&](int i, SharedImage& out, std::string& why) { return evaluateLaplacian(*x.get(i), out, why); });
	}

	Status LaplaceOperator::applyAdjoint(const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update) const
	{
		return apply(x, y, update);
	}

	std::unique_ptr<LinearOperator> LaplaceOperator::clone() const
	{
		return std::make_unique<LaplaceOperator>(*this);
	}
}
