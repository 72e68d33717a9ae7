/*
 * Wraps the given image sets and masks in expression leaves, builds an expression for each step,
 * and either assigns it to a target or sums it to a number. The functions share no state: what one
 * step hands to the next lives in the caller's images, and several steps read the buffer they
 * overwrite. The order of calls therefore matters for the power series, while the final
 * polynomials are picked by the number of coefficients. The reductions signal failure with NaN
 * instead of false.
 */
#include "ct/reconstruction/decorators/beamhardening/BeamHardeningTerms.h"

#include "ct/reconstruction/decorators/beamhardening/BeamHardeningExpressions.h"

#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <array>
#include <cmath>
#include <limits>

namespace Ostrelan::CT::BeamHardeningTerms
{
	using namespace ImageMath;

	namespace
	{
		using SetLeaf = Array<SharedImageSet>;
		using MaskLeaf = Array<SharedImage, unsigned char>;

		// Copies the leading N coefficients into the fixed-size array the polynomial builders
		// take. Nothing checks the bounds, so x must hold at least N values; the callers below
		// branch on x.size() first.
		template <size_t N>
		std::array<double, N> first(const std::vector<double>& x)
		{
			std::array<double, N> a{};
			for (size_t i = 0; i < N; ++i)
				a[i] = x[i];
			return a;
		}
	}

	bool nextPowerTerm(SharedImageSet& q, SharedImageSet& p, int k)
	{
		SetLeaf term(&q);
		if (k == 0)
			return term.tryAssign(Scalar<double>(1.0));
		// Reads q and overwrites it, so k must run 0, 1, 2 without gaps or repeats: where p is 3,
		// the buffer goes 1, 3, 9.
		return term.tryAssign(term * SetLeaf(&p));
	}

	bool writeMonomial(SharedImageSet& t, SharedImageSet& p, SharedImageSet& b, Monomial monomial)
	{
		SetLeaf target(&t);
		const SetLeaf pl(&p), bl(&b);
		switch (monomial)
		{
		case Monomial::PB:
			return target.tryAssign(pl * bl);
		case Monomial::B2:
			return target.tryAssign(bl.pow2());
		case Monomial::PB2:
			return target.tryAssign(pl * bl.pow2());
		case Monomial::P2B:
			return target.tryAssign(pl.pow2() * bl);
		case Monomial::B3:
			return target.tryAssign(bl.pow(3));
		}
		return false;
	}

	std::unique_ptr<ExprBase> boneWeightedVolume(SharedImageSet& f, float lower, float upper)
	{
		return boneWeighting(SetLeaf(&f), lower, upper).uniquePolyWrapper();
	}

	bool normalizeRange(SharedImageSet& e, double lo, double hi)
	{
		SetLeaf edges(&e);
		// Needs hi different from lo. Values outside the range are not clamped: with lo = 2 and hi
		// = 6, 3 becomes 0.25 and 8 becomes 1.5.
		return edges.tryAssign((edges - lo) / Scalar<double>(hi - lo));
	}

	bool writeLabelMask(SharedImage& mask, SharedImage& labels, int value, bool orBelow)
	{
		Array<SharedImage> target(&mask);
		const MaskLeaf l(&labels);
		return orBelow ? target.tryAssign(l <= value) : target.tryAssign(l == value);
	}

	bool writeComplement(SharedImage& out, SharedImage& mask)
	{
		Array<SharedImage> target(&out);
		return target.tryAssign(Scalar<int>(1) - MaskLeaf(&mask));
	}

	bool multiplyMasks(SharedImage& mask, SharedImage& other)
	{
		Array<SharedImage> target(&mask);
		return target.tryAssign(MaskLeaf(&mask) * MaskLeaf(&other));
	}

	bool combine(SharedImageSet& v, const std::vector<SharedImageSet*>& terms, const double* x, int n)
	{
		SetLeaf combined(&v);
		for (int i = 0; i < n && i < int(terms.size()); ++i)
		{
			// The first term replaces what v held and later ones add to it. A refusal at i = 2
			// thus leaves the sum of the first two terms in v, and n = 0 returns true with v
			// untouched.
			const bool written = i == 0 ? combined.tryAssign(Scalar<double>(x[0]) * SetLeaf(terms[0]))
										: combined.tryAssign(combined + Scalar<double>(x[i]) * SetLeaf(terms[size_t(i)]));
			if (!written)
				return false;
		}
		return true;
	}

	double maskedDeviation(SharedImageSet& v, double mean, SharedImage& mask)
	{
		// The CT:: qualifier selects the expression builder; unqualified, the name would find this
		// function itself.
		const Eigen::VectorXd sum = CT::maskedDeviation(SetLeaf(&v), mean, MaskLeaf(&mask)).sum();
		return sum.size() > 0 ? sum[0] : std::numeric_limits<double>::quiet_NaN();
	}

	double maskedTotalVariation(SharedImageSet& v, SharedImageSet& tv, SharedImage& mask)
	{
		const SetLeaf combined(&v, false, MagFilter::Nearest, Wrap::ClampToBorder);
		SetLeaf target(&tv);
		if (!target.tryAssign(CT::maskedTotalVariation(combined, MaskLeaf(&mask))))
			return std::numeric_limits<double>::quiet_NaN();
		const Eigen::VectorXd sum = target.abs().sum();
		return sum.size() > 0 ? sum[0] : std::numeric_limits<double>::quiet_NaN();
	}

	bool applySingleMaterial(SharedImageSet& target, SharedImageSet& p, const std::vector<double>& x)
	{
		SetLeaf out(&target);
		const SetLeaf pl(&p);
		if (x.size() == 4)
			return out.tryAssign(singleMaterialPolynomial4(pl, first<4>(x)));
		if (x.size() == 6)
			return out.tryAssign(singleMaterialPolynomial6(pl, first<6>(x)));
		return false;
	}

	bool applyDualMaterial(SharedImageSet& target, SharedImageSet& p, SharedImageSet& b, const std::vector<double>& x)
	{
		SetLeaf out(&target);
		const SetLeaf pl(&p), bl(&b);
		switch (x.size())
		{
		case 2:
			return out.tryAssign(dualMaterialPolynomial2(pl, bl, first<2>(x)));
		case 3:
			return out.tryAssign(dualMaterialPolynomial3(pl, bl, first<3>(x)));
		case 4:
			return out.tryAssign(dualMaterialPolynomial4(pl, bl, first<4>(x)));
		case 7:
			return out.tryAssign(dualMaterialPolynomial7(pl, bl, first<7>(x)));
		default:
			return false;
		}
	}
}
