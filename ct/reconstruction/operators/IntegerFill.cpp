/*
 * Fills images with an integer constant by evaluating a scalar expression into them; the set form
 * carries on past an image that fails.
 */
#include "ct/reconstruction/operators/IntegerFill.h"

#include "ct/reconstruction/operators/StencilEvaluation.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT::detail
{
	bool fillWithInteger(SharedImage& image, int value, bool storageValues, std::string& why)
	{
		return evaluateIntoImage(image, ImageMath::Scalar<int>(value), storageValues, why);
	}

	bool fillWithInteger(SharedImageSet& set, int value, std::string& why)
	{
		bool all = true;
		for (int i = 0; i < set.size(); ++i)
		{
			std::string reason;
			if (!fillWithInteger(*set.get(i), value, false, reason))
			{
				// Only the first failure is reported, with its image index.
				if (all)
					why = "image " + std::to_string(i) + ": " + reason;
				all = false;
			}
		}
		return all;
	}
}
