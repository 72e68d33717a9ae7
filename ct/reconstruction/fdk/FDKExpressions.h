#pragma once

#include <cstdint>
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
	class CosProjectionAngle;
	class ParkerWeights;
	class WangWeights;

	/// Which redundancy weights multiply the cosine weight of FDK: none, Parker (short scan), Wang (offset
	/// detector) or both, Parker first.
	enum class FDKAdditionalWeights : int32_t
	{
		None = 0,
		Parker = 1,
		Wang = 2,
		ParkerWang = 3,
		ParkerAndWang = ParkerWang
	};

	/// The leaves the FDK expressions are built from, made once per solve over the measured projections.
	struct FDKWeightLeaves
	{
		const CosProjectionAngle& cos;
		const ParkerWeights& parker;
		const WangWeights& wang;
	};

	/// The expressions of one FDK solve, each handed out behind a shared type-erased wrapper; null for a
	/// weighting mode outside 0 to 3. Products associate to the left in the order written; image operands are
	/// read with nearest sampling and clamp-to-edge wrapping.
	namespace FDKExpressions
	{
		/// The projections weighted before filtering: ((τ × Parker) × Wang) × Cos × p with the factors of the
		/// mode (E2 to E5).
		std::shared_ptr<ImageMath::ExprBase> weighting(FDKAdditionalWeights mode, double tau, const FDKWeightLeaves& leaves,
			const SharedImageSet& projections);
		/// The redundancy weights alone, backprojected for the normalisation: the constant 1 without weights,
		/// else Parker × 1, Wang × 1 or (Parker × Wang) × 1 (E6 to E8).
		std::shared_ptr<ImageMath::ExprBase> weightsOnly(FDKAdditionalWeights mode, const FDKWeightLeaves& leaves);
		/// The update that adds a backprojection v to the volume: x + s × v, v the Variable with the channel
		/// count of x's first image (E1).
		std::shared_ptr<ImageMath::ExprBase> accumulate(const SharedImageSet& volume, double factor);
		/// s × f, the filtered projections scaled for the backprojection.
		std::shared_ptr<ImageMath::ExprBase> scaled(double factor, const SharedImageSet& filtered);
		/// x := where M = 0 then x, else (x × N) / M, N an integer (E9). False when the evaluation was refused.
		bool normalize(SharedImageSet& volume, const SharedImageSet& weights, int count);
		/// M := 0.
		bool fillZero(SharedImageSet& volume);
	}
}
