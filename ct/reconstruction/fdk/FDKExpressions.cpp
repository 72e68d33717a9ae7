/*
 * Builds the arithmetic of an FDK solve as expression trees over image sets. The functions that
 * return a pointer compute no pixels: they hand the tree to the caller, who evaluates it. Only
 * normalize and fillZero assign at once, overwriting the volume they are given and reporting
 * through their bool whether the assignment went through.
 */
#include "ct/reconstruction/fdk/FDKExpressions.h"

#include "ct/imagemath/CosProjectionAngle.h"
#include "ct/imagemath/ParkerWeights.h"
#include "ct/imagemath/WangWeights.h"

#include "host/imagemath/ImageMath.h"

namespace Ostrelan::CT::FDKExpressions
{
	namespace
	{
		using ImageMath::Array;
		using ImageMath::Scalar;

		template <typename E>
		std::shared_ptr<ImageMath::ExprBase> wrap(const ImageMath::ExprBaseTpl<E>& e)
		{
			return e.sharedPolyWrapper();
		}
	}

	std::shared_ptr<ImageMath::ExprBase> weighting(FDKAdditionalWeights mode, double tau, const FDKWeightLeaves& l,
		const SharedImageSet& projections)
	{
		// The cast only satisfies Array, which is built from a non-const pointer; p is an operand
		// here and is not assigned to.
		const Array<SharedImageSet> p(const_cast<SharedImageSet*>(&projections));
		switch (mode)
		{
		case FDKAdditionalWeights::None:
			return wrap((Scalar<double>(tau) * l.cos) * p);
		case FDKAdditionalWeights::Parker:
			return wrap(((tau * l.parker) * l.cos) * p);
		case FDKAdditionalWeights::Wang:
			return wrap(((Scalar<double>(tau) * l.wang) * l.cos) * p);
		// ParkerAndWang has the same enumerator value, so it arrives here too; a case label of its
		// own would be a duplicate and not compile.
		case FDKAdditionalWeights::ParkerWang:
			return wrap((((tau * l.parker) * l.wang) * l.cos) * p);
		}
		return nullptr;
	}

	// Leaves out tau and the cosine on purpose: dividing by them in the normalisation would cancel
	// them from the result.
	std::shared_ptr<ImageMath::ExprBase> weightsOnly(FDKAdditionalWeights mode, const FDKWeightLeaves& l)
	{
		switch (mode)
		{
		case FDKAdditionalWeights::None:
			return wrap(Scalar<double>(1.0));
		case FDKAdditionalWeights::Parker:
			return wrap(l.parker * Scalar<double>(1.0));
		case FDKAdditionalWeights::Wang:
			return wrap(l.wang * Scalar<double>(1.0));
		case FDKAdditionalWeights::ParkerWang:
			return wrap((l.parker * l.wang) * Scalar<double>(1.0));
		}
		return nullptr;
	}

	std::shared_ptr<ImageMath::ExprBase> accumulate(const SharedImageSet& volume, double factor)
	{
		// An empty volume has no first image to ask, so one channel is assumed.
		const int channels = volume.size() > 0 ? volume.get(0)->descriptor().channels : 1;
		const Array<SharedImageSet> x(const_cast<SharedImageSet*>(&volume));
		return wrap(x + Scalar<double>(factor) * ImageMath::Variable(channels));
	}

	std::shared_ptr<ImageMath::ExprBase> scaled(double factor, const SharedImageSet& filtered)
	{
		return wrap(Scalar<double>(factor) * Array<SharedImageSet>(const_cast<SharedImageSet*>(&filtered)));
	}

	bool normalize(SharedImageSet& volume, const SharedImageSet& weights, int count)
	{
		Array<SharedImageSet> x(&volume);
		const Array<SharedImageSet> m(const_cast<SharedImageSet*>(&weights));
		// Voxels with zero weight keep their value, which avoids a division by zero. With count
		// 100, x = 6 and m = 50 give 600 / 50 = 12.
		return x.tryAssign(ImageMath::select(m == 0.0, x, (x * Scalar<int>(count)) / m));
	}

	bool fillZero(SharedImageSet& volume)
	{
		Array<SharedImageSet> m(&volume);
		return m.tryAssign(Scalar<double>(0.0));
	}
}
