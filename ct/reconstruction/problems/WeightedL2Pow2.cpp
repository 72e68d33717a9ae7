#include "ct/reconstruction/problems/WeightedL2Pow2.h"

namespace Ostrelan::CT
{
	StatisticalWeights makeStatisticalWeights(SharedImageSet& b)
	{
		// Mapped values (storage-values flag off), nearest sampling, clamped, zero border.
		const ImageMath::Array<SharedImageSet> leaf(&b, false, ImageMath::MagFilter::Nearest, ImageMath::Wrap::ClampToEdge, {0.f, 0.f, 0.f, 0.f});
		return (-leaf).exp();
	}

	template class WeightedL2Pow2<StatisticalWeights>;
	template class DiagonalOperatorTpl<StatisticalWeights>;
}
