#include "ct/reconstruction/operators/LaplaceOperator.h"

#include "ct/data/UpdateExpressionUtils.h"
#include "ct/reconstruction/operators/StencilEvaluation.h"
#include "host/core/Log.h"
#include "host/lib/SharedImageSet.h"

#include <string>

namespace Ostrelan::CT
{
	namespace
	{
		constexpr const char* category = "CT.LaplaceOperator";

		using InputLeaf = ImageMath::Array<const SharedImage, void, 0>;

		/// (x(p + e_k) − 2·x(p)) + x(p − e_k), neighbours clamped to the image's edge.
		auto axisTerm(const InputLeaf& x, int k)
		{
			const int a = k == 0 ? 1 : 0, b = k == 1 ? 1 : 0, c = k == 2 ? 1 : 0;
			return (detail::shiftedLeaf(x, a, b, c) - 2.0 * x) + detail::shiftedLeaf(x, -a, -b, -c);
		}

		bool evaluateLaplacian(const SharedImage& input, SharedImage& output, std::string& why)
		{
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
		if (y.size() != x.size())
		{
			LOG_ERROR(category, "Number of images does not match.");
			return Status::InvalidInput;
		}
		if (x.size() == 0)
		{
			LOG_ERROR(category, "The input image set holds no image.");
			return Status::InvalidInput;
		}
		const Selection& sx = x.selection();
		for (int i = 0; i < x.size(); ++i)
		{
			if (sx.isSelected(i, Selection::EmptyIsAll) && y.get(i)->descriptor().channels != x.get(i)->descriptor().channels)
			{
				LOG_ERROR(category, "Number of channels in output not correct.");
				return Status::InvalidInput;
			}
		}

		bool noVariable = false;
		auto [accumulate, temporary] = detail::checkOutExprAndCreateUpdateExprAndTmpOut(update, y, x.get(0)->descriptor().channels, false, &noVariable);
		if (noVariable)
			return Status::Failure;
		SharedImageSet& target = temporary ? *temporary : y;

		for (int i = 0; i < x.size(); ++i)
		{
			if (!sx.isSelected(i, Selection::EmptyIsAll))
				continue;
			std::unique_ptr<SharedImage> result;
			if (!accumulate)
				result = y.get(i)->clone();
			SharedImage& out = result ? *result : *target.get(i);

			std::string why;
			if (!evaluateLaplacian(*x.get(i), out, why))
			{
				LOG_ERROR(category, "Cannot compute image " << i << ": " << why << ".");
				return Status::InvalidInput;
			}
			if (result && update)
			{
				const std::unique_ptr<ImageMath::ExprBase> form = update->convertToSharedImgExpr(size_t(i));
				ImageMath::Array<SharedImage> leaf(y.get(i), false, ImageMath::MagFilter::Nearest, ImageMath::Wrap::ClampToEdge);
				form->eval(leaf, result.get());
			}
		}

		if (accumulate && update)
		{
			ImageMath::Array<SharedImageSet> leaf(&y, false, ImageMath::MagFilter::Nearest, ImageMath::Wrap::ClampToEdge);
			update->eval(leaf, temporary ? temporary.get() : &y);
		}
		return Status::Success;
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
