#pragma once

#include <memory>
#include <vector>

namespace Ostrelan
{
	class SharedImage;
	class SharedImageSet;
}

namespace Ostrelan::ImageMath
{
	class ExprBase;
}

namespace Ostrelan::CT::BeamHardeningTerms
{
	/// The pixel-wise steps of the beam-hardening compensation, each one image assignment (or reduction)
	/// over image sets or mask images. Every step runs on the GPU when its target has a GPU copy and on the
	/// CPU otherwise; the projection-side sets are float sets read as such, masks are unsigned 8-bit images
	/// read as such. A step that the image engine refuses returns false (logged under "ImageMath") and
	/// leaves its target as it was.

	/// Term k of the single-material series in q: 1 for k = 0, else q·p, so that after steps 0 … k the
	/// term buffer holds p^k.
	bool nextPowerTerm(SharedImageSet& q, SharedImageSet& p, int k);

	/// The dual-material monomials of the projections p and the bone projection b that are built by
	/// assignment (p itself and b are used as they are).
	enum class Monomial
	{
		PB,
		B2,
		PB2,
		P2B,
		B3
	};
	bool writeMonomial(SharedImageSet& t, SharedImageSet& p, SharedImageSet& b, Monomial monomial);

	/// The bone-weighted volume w(f)·f, w rising linearly from 0 at lower to 1 at upper, as a type-erased
	/// expression over the set (the input of a forward projection).
	std::unique_ptr<ImageMath::ExprBase> boneWeightedVolume(SharedImageSet& f, float lower, float upper);

	/// e := (e − lo) / (hi − lo).
	bool normalizeRange(SharedImageSet& e, double lo, double hi);

	/// mask := (label ≤ value) when orBelow, else (label = value); 1 or 0.
	bool writeLabelMask(SharedImage& mask, SharedImage& labels, int value, bool orBelow);
	/// out := 1 − mask.
	bool writeComplement(SharedImage& out, SharedImage& mask);
	/// mask := mask · other (both unsigned 8-bit).
	bool multiplyMasks(SharedImage& mask, SharedImage& other);

	/// v := x_0·F_0 + … + x_{n−1}·F_{n−1}, one assignment per term, n at most the number of terms.
	bool combine(SharedImageSet& v, const std::vector<SharedImageSet*>& terms, const double* x, int n);
	/// Σ ((v − mean)·mask)² over the first channel.
	double maskedDeviation(SharedImageSet& v, double mean, SharedImage& mask);
	/// tv := (|v(n + e_x) − v(n)| + |v(n + e_y) − v(n)| + |v(n + e_z) − v(n)|)·mask, the neighbours beyond the
	/// volume reading 0; returns Σ |tv| over the first channel (NaN when the assignment was refused).
	double maskedTotalVariation(SharedImageSet& v, SharedImageSet& tv, SharedImage& mask);

	/// target := x_0 + x_1·p + … + x_{N−1}·p^{N−1} for N = 4 or 6; false for any other N.
	bool applySingleMaterial(SharedImageSet& target, SharedImageSet& p, const std::vector<double>& x);
	/// target := the dual-material polynomial of p and b for N = 2 (x_0·p + x_1·b²), 3 (… + x_2·b·b²),
	/// 4 (x_0·p + x_1·b + x_2·b·p + x_3·b²) or 7 (… + x_4·p·b² + x_5·p²·b + x_6·b·b²); false for any other N.
	bool applyDualMaterial(SharedImageSet& target, SharedImageSet& p, SharedImageSet& b, const std::vector<double>& x);
}
