#include "ct/reconstruction/problems/WeightedL2Pow2.h"

namespace Ostrelan::CT
{
	StatisticalWeights makeStatisticalWeights(SharedImageSet& b)
	{
		using Leaf = ImageMath::Array<SharedImageSet>;
		using Negation = ImageMath::internal::UnaryOpTpl<ImageMath::ImgOps::unaryMinus, Leaf>;
		// Mapped values (storage-values flag off), nearest sampling, clamped, zero border.
		const Leaf leaf(&b, false, ImageMath::MagFilter::Nearest, ImageMath::Wrap::ClampToEdge, {0.f, 0.f, 0.f, 0.f});
		return StatisticalWeights(Negation(leaf));
	}

	template class WeightedL2Pow2<StatisticalWeights>;
	template class DiagonalOperatorTpl<StatisticalWeights>;
}
