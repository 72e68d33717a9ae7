#pragma once

#include "host/imagemath/ImageMath.h"

#include <array>

/// The expression trees of the beam-hardening compensation: correction polynomials of a projection P
/// (ushort) and a bone projection F (float), the bone weighting of a reconstruction V, and the terms of its
/// cost. Each builder assembles its tree strictly left to right, as a left-deep chain of sums whose right
/// operand is one term, so the node types (and the GLSL texts) are fixed by the assembly order. The trees
/// work on any leaf kind: image sets, single images or typed images.
namespace Ostrelan::CT
{
	/// ((c0 + c1·P) + c2·P^2) + c3·P^3, the powers as integer powers.
	template <typename P>
	auto singleMaterialPolynomial4(const ImageMath::ExprBaseTpl<P>& p, const std::array<double, 4>& c)
	{
		return ((c[0] + c[1] * p) + c[2] * p.pow(2)) + c[3] * p.pow(3);
	}

	/// ((((c0 + c1·P) + c2·P^2) + c3·P^3) + c4·P^4) + c5·P^5.
	template <typename P>
	auto singleMaterialPolynomial6(const ImageMath::ExprBaseTpl<P>& p, const std::array<double, 6>& c)
	{
		return ((((c[0] + c[1] * p) + c[2] * p.pow(2)) + c[3] * p.pow(3)) + c[4] * p.pow(4)) + c[5] * p.pow(5);
	}

	/// (((((c0·P + c1·F) + (c2·F)·P) + c3·F²) + (c4·P)·F²) + (c5·P²)·F) + (c6·F)·F²: the monomials P, F, FP, F²,
	/// PF², P²F and F³ (the last written as F times F²).
	template <typename P, typename F>
	auto dualMaterialPolynomial7(const ImageMath::ExprBaseTpl<P>& p, const ImageMath::ExprBaseTpl<F>& f, const std::array<double, 7>& c)
	{
		return (((((c[0] * p + c[1] * f) + (c[2] * f) * p) + c[3] * f.pow2()) + (c[4] * p) * f.pow2()) + (c[5] * p.pow2()) * f) +
			   (c[6] * f) * f.pow2();
	}

	/// ((c0·P + c1·F) + (c2·F)·P) + c3·F².
	template <typename P, typename F>
	auto dualMaterialPolynomial4(const ImageMath::ExprBaseTpl<P>& p, const ImageMath::ExprBaseTpl<F>& f, const std::array<double, 4>& c)
	{
		return ((c[0] * p + c[1] * f) + (c[2] * f) * p) + c[3] * f.pow2();
	}

	/// (c0·P + c1·F²) + (c2·F)·F².
	template <typename P, typename F>
	auto dualMaterialPolynomial3(const ImageMath::ExprBaseTpl<P>& p, const ImageMath::ExprBaseTpl<F>& f, const std::array<double, 3>& c)
	{
		return (c[0] * p + c[1] * f.pow2()) + (c[2] * f) * f.pow2();
	}

	/// c0·P + c1·F².
	template <typename P, typename F>
	auto dualMaterialPolynomial2(const ImageMath::ExprBaseTpl<P>& p, const ImageMath::ExprBaseTpl<F>& f, const std::array<double, 2>& c)
	{
		return c[0] * p + c[1] * f.pow2();
	}

	/// ((min(max(V, a), b) − a) / (b − a))·V: each voxel times its position between the bounds, clamped to
	/// [0, 1]. The bounds and the divisor are float constants.
	template <typename V>
	auto boneWeighting(const ImageMath::ExprBaseTpl<V>& v, float a, float b)
	{
		using ImageMath::Scalar;
		const auto clamped = v.max(a).min(b);
		return ((clamped - Scalar<float>(a)) / Scalar<float>(b - a)) * v;
	}

	/// The anisotropic total variation of a volume V weighted by a mask M:
	/// channelSum(|combine(V(p + e_x), V(p + e_y), V(p + e_z)) − (V, V, V)|)·M, the shifted views read with the
	/// leaf's own wrap mode (clamp to border gives the border value beyond the last voxel).
	template <typename Leaf, typename M>
	auto maskedTotalVariation(const Leaf& v, const ImageMath::ExprBaseTpl<M>& mask)
	{
		const Eigen::Vector3i dims = v.imgDesc().dimensions();
		const int extent[3] = {dims[0], dims[1], dims[2]};
		const int ex[3] = {1, 0, 0}, ey[3] = {0, 1, 0}, ez[3] = {0, 0, 1};
		const auto shifted = ImageMath::combineChannels(v.offsetView(ex, extent), v.offsetView(ey, extent), v.offsetView(ez, extent));
		return (shifted - v.streamChannels(3)).abs().channelSum() * mask;
	}

	/// ((V − c)·M)²: the squared deviation from a constant inside the mask.
	template <typename V, typename M>
	auto maskedDeviation(const ImageMath::ExprBaseTpl<V>& v, double c, const ImageMath::ExprBaseTpl<M>& mask)
	{
		return ((v - c) * mask).pow2();
	}
}
