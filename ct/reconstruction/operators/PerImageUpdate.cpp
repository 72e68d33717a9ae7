#include "ct/reconstruction/operators/PerImageUpdate.h"

#include "ct/data/SparseSharedImageSet.h"
#include "ct/data/UpdateExpressionUtils.h"
#include "host/core/Log.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImageSet.h"

#include <memory>

namespace Ostrelan::CT::detail
{
	bool imageCountsFit(const char* category, const SharedImageSet& x, const SharedImageSet& y)
	{
		if (y.size() != x.size())
		{
			LOG_ERROR(category, "Number of images does not match.");
			return false;
		}
		if (x.size() == 0)
		{
			LOG_ERROR(category, "The input image set holds no image.");
			return false;
		}
		return true;
	}

	Status runPerImage(const char* category, SharedImageSet& y, int resultChannels, const ImageMath::ExprBase* update,
		const std::function<bool(int)>& takesPart, const std::function<bool(int, SharedImage&, std::string&)>& compute)
	{
		bool noVariable = false;
		auto [accumulate, temporary] = checkOutExprAndCreateUpdateExprAndTmpOut(update, y, resultChannels, false, &noVariable);
		if (noVariable)
			return Status::Failure;
		// An update applied once at the end reads the result from a set of its own: y is then written by the
		// update alone (nothing of the result stays in y when the update is refused), and never read and
		// written at once.
		if (update && accumulate && !temporary)
			temporary = cloneContainer(y, std::nullopt, resultChannels);
		SharedImageSet& target = temporary ? *temporary : y;

		for (int i = 0; i < y.size(); ++i)
		{
			if (!takesPart(i))
				continue;

			// Per-image update: the result goes into a copy of y's image, from which the update writes y.
			std::unique_ptr<SharedImage> result;
			if (!accumulate)
				result = y.get(i)->clone();
			SharedImage& out = result ? *result : *target.get(i);

			std::string why;
			if (!compute(i, out, why))
			{
				LOG_ERROR(category, "Cannot compute image " << i << ": " << why << ".");
				return Status::InvalidInput;
			}

			if (result && update)
			{
				const std::unique_ptr<ImageMath::ExprBase> form = update->convertToSharedImgExpr(size_t(i));
				ImageMath::Array<SharedImage> leaf(y.get(i), false, ImageMath::MagFilter::Nearest, ImageMath::Wrap::ClampToEdge);
				if (!form->eval(leaf, result.get()))
					return Status::Failure;
			}
		}

		if (accumulate && update)
		{
			ImageMath::Array<SharedImageSet> leaf(&y, false, ImageMath::MagFilter::Nearest, ImageMath::Wrap::ClampToEdge);
			if (!update->eval(leaf, temporary ? temporary.get() : &y))
				return Status::Failure;
		}
		return Status::Success;
	}
}
