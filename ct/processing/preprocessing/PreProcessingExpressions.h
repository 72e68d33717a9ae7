#pragma once

#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

// The pixel-wise corrections of the projection pre-processing, each one expression tree evaluated in one
// pass per frame. Case distinctions are written arithmetically: a comparison cast to int is exactly 0 or 1
// and multiplies, or is added to, the other terms, so a tree has no selection nodes and runs unchanged on
// the GPU and in the engine's typed CPU loops. Every builder takes the projection operand I as a template,
// so the same function builds the set form (I over a whole set) and the image form (I over one frame).
namespace Ostrelan::CT::PreProcessing
{
	/// The projection frames: a set (set form) or one frame (image form), read in their own pixel type.
	using ProjectionSetLeaf = ImageMath::Array<SharedImageSet, void, 0>;
	using FrameLeaf = ImageMath::Array<SharedImage, void, 0>;
	/// The dark- and flat-field images, read as float.
	using FloatImageLeaf = ImageMath::Array<SharedImage, float, 0>;
	/// The 1/0 mask image of one frame.
	using MaskLeaf = ImageMath::Array<SharedImage, unsigned char, 0>;

	/// FlatFieldImagesExpr: airVal · ([I > D and I < airVal and r < q] · r / q + (1 − [I < airVal]) + c),
	/// r = s · (float(I) − D), q = F − D, s = J / airVal. The clamp term c = [I > D and I < airVal and not r < q]
	/// sets a raw value whose correction reaches the flat-field difference to airVal; it is written as
	/// (A and B) and (B ≠ C), so a raw value at or above airVal takes airVal from the second term alone
	/// and never twice. Where q ≤ 0 the first factor is 0 (r < q needs I < D there), and the quotient is taken
	/// over 1 instead of q, so that 0 times a non-finite quotient cannot make NaN: such pixels read 0 up to
	/// the dark value and airVal above it.
	template <typename I>
	auto flatFieldImagesExpr(const ImageMath::ExprBaseTpl<I>& projection, const FloatImageLeaf& dark, const FloatImageLeaf& flat, double s,
		double airVal)
	{
		const I& in = projection.derived();
		const auto r = s * (in.template castTo<float>() - dark);
		const auto q = flat - dark;
		const auto a = in > dark;
		const auto b = in < airVal;
		const auto c = r < q;
		const auto ab = ImageMath::logicalAnd(a, b);
		const auto divisor = q.max((q <= 0.0).template castTo<int>());
		const auto corrected = ImageMath::logicalAnd(ab, c).template castTo<int>() * (r / divisor);
		const auto saturated = 1.0 - b.template castTo<int>();
		const auto clamped = ImageMath::logicalAnd(ab, b != c).template castTo<int>();
		return airVal * (corrected + saturated + clamped);
	}

	/// FlatFieldValuesExpr: u · ([I > minVal and I < airVal] · (float(I) − minVal) / (airVal − minVal)
	/// + (1 − [I < airVal])): 0 up to minVal, u from airVal on, linear in between.
	template <typename I>
	auto flatFieldValuesExpr(const ImageMath::ExprBaseTpl<I>& projection, double minVal, double airVal, double u)
	{
		const I& in = projection.derived();
		const auto scaled = (in.template castTo<float>() - minVal) / (airVal - minVal);
		const auto below = in < airVal;
		const auto inside = ImageMath::logicalAnd(in > minVal, below);
		return u * (inside.template castTo<int>() * scaled + (1.0 - below.template castTo<int>()));
	}

	/// LogConversionExpr: u · c + (u / λ) · (1 − c) · (−log(y / u + c)), y = float(I) · (u − x) / u + x,
	/// c = [y ≤ h]. Where the clamp c holds, c is also added inside the logarithm, which keeps its argument
	/// finite while its term is multiplied by 0.
	template <typename I>
	auto logConversionExpr(const ImageMath::ExprBaseTpl<I>& projection, double u, double x, double h, double lambda)
	{
		const I& in = projection.derived();
		const auto y = in.template castTo<float>() * ((u - x) / u) + x;
		const auto c = (y <= h).template castTo<int>();
		return u * c + (u / lambda) * (1.0 - c) * (-(y / u + c).log());
	}

	/// MaskFillExpr: K · I + (1 − K) · u, with K 1 where the mask keeps a pixel and 0 where it leaves it out.
	template <typename I>
	auto maskFillExpr(const MaskLeaf& mask, const ImageMath::ExprBaseTpl<I>& frame, double u)
	{
		return mask * frame.derived() + (1.0 - mask) * u;
	}

	/// GainScaleExpr: I · g.
	template <typename I>
	auto gainScaleExpr(const ImageMath::ExprBaseTpl<I>& frame, double g)
	{
		return frame.derived() * g;
	}

	/// FrameSumExpr: the sum of I over the frame, one value per channel.
	template <typename I>
	auto frameSumExpr(const ImageMath::ExprBaseTpl<I>& frame)
	{
		return frame.lazySum();
	}

	/// Evaluates an expression into every selected frame of the set (all frames when none is selected) or
	/// into one frame. False when the engine refused it (logged under "ImageMath"; refused frames unchanged).
	template <typename E>
	bool evaluateInto(SharedImageSet& target, const ImageMath::ExprBaseTpl<E>& expr)
	{
		ProjectionSetLeaf leaf(&target);
		return leaf.tryAssign(expr);
	}
	template <typename E>
	bool evaluateInto(SharedImage& target, const ImageMath::ExprBaseTpl<E>& expr)
	{
		FrameLeaf leaf(&target);
		return leaf.tryAssign(expr);
	}
}
