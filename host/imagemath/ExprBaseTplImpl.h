/*
 * Turns arithmetic, comparisons, channel operations and casts on a node into new tree nodes: each
 * operation passes the derived node on, wraps plain numbers as Scalar leaves and computes no
 * pixel. The reductions and norms instead wrap the node in a ReductionWrapperTpl and reduce it at
 * once into one double per channel; lazySum returns that wrapper unreduced. Code that calls these
 * operations needs the complete node types included here, because ExprBaseTpl.h works from forward
 * declarations.
 */
#pragma once

// Definitions of the expression-building operations of ExprBaseTpl; they need every node template.
#include "host/imagemath/Array.h"
#include "host/imagemath/BinaryOpTpl.h"
#include "host/imagemath/ChannelNodes.h"
#include "host/imagemath/DeviceStrategyWrapperTpl.h"
#include "host/imagemath/ExprBaseTpl.h"
#include "host/imagemath/PolyWrapper.h"
#include "host/imagemath/ReductionWrapperTpl.h"
#include "host/imagemath/Scalar.h"
#include "host/imagemath/UnaryOpTpl.h"

namespace Ostrelan::ImageMath
{
// An int or float argument converts to the double parameter, so x + 1 builds add(x, 1.0). The
// comparisons and clamps below deduce N instead, so x < 1 keeps a Scalar<int>.
#define OSTRELAN_EXPR_NUMBER_OP(Op, Name)                                                         \
	template <typename D>                                                                          \
	internal::BinaryOpTpl<ImgOps::Op, D, Scalar<double>> ExprBaseTpl<D>::Name(double s) const      \
	{                                                                                              \
		return {derived(), Scalar<double>(s), ImgOps::Op()};                                       \
	}
	OSTRELAN_EXPR_NUMBER_OP(add, operator+)
	OSTRELAN_EXPR_NUMBER_OP(minus, operator-)
	OSTRELAN_EXPR_NUMBER_OP(mult, operator*)
	OSTRELAN_EXPR_NUMBER_OP(divide, operator/)
#undef OSTRELAN_EXPR_NUMBER_OP

#define OSTRELAN_EXPR_TYPED_NUMBER_OP(Op, Name)                                                    \
	template <typename D>                                                                          \
	template <ScalarValue N>                                                                       \
	internal::BinaryOpTpl<ImgOps::Op, D, Scalar<N>> ExprBaseTpl<D>::Name(N n) const                \
	{                                                                                              \
		return {derived(), Scalar<N>(n), ImgOps::Op()};                                            \
	}
	OSTRELAN_EXPR_TYPED_NUMBER_OP(less, operator<)
	OSTRELAN_EXPR_TYPED_NUMBER_OP(lessEqual, operator<=)
	OSTRELAN_EXPR_TYPED_NUMBER_OP(greater, operator>)
	OSTRELAN_EXPR_TYPED_NUMBER_OP(equal, operator==)
	OSTRELAN_EXPR_TYPED_NUMBER_OP(notEqual, operator!=)
	OSTRELAN_EXPR_TYPED_NUMBER_OP(max, max)
	OSTRELAN_EXPR_TYPED_NUMBER_OP(min, min)
#undef OSTRELAN_EXPR_TYPED_NUMBER_OP

	template <typename D>
	internal::BinaryOpTpl<ImgOps::pow, D, Scalar<int>> ExprBaseTpl<D>::pow(int k) const
	{
		// The int parameter truncates at the call: pow(2.5) builds the same node as pow(2).
		return {derived(), Scalar<int>(k), ImgOps::pow()};
	}

#define OSTRELAN_EXPR_UNARY_OP(Op, Name)                                                          \
	template <typename D>                                                                          \
	internal::UnaryOpTpl<ImgOps::Op, D> ExprBaseTpl<D>::Name() const                               \
	{                                                                                              \
		return internal::UnaryOpTpl<ImgOps::Op, D>(derived(), ImgOps::Op());                      \
	}
	// The functor and the method share a name except for unaryMinus, whose method is operator-.
	OSTRELAN_EXPR_UNARY_OP(pow2, pow2)
	OSTRELAN_EXPR_UNARY_OP(abs, abs)
	OSTRELAN_EXPR_UNARY_OP(sqrt, sqrt)
	OSTRELAN_EXPR_UNARY_OP(exp, exp)
	OSTRELAN_EXPR_UNARY_OP(log, log)
	OSTRELAN_EXPR_UNARY_OP(sign, sign)
	OSTRELAN_EXPR_UNARY_OP(sin, sin)
	OSTRELAN_EXPR_UNARY_OP(cos, cos)
	OSTRELAN_EXPR_UNARY_OP(unaryMinus, operator-)
#undef OSTRELAN_EXPR_UNARY_OP

	template <typename D>
	template <typename R>
	internal::CastWrapperTpl<D, R> ExprBaseTpl<D>::castTo() const
	{
		// R cannot be deduced, so the caller names it, as in (a < b).castTo<int>().
		return internal::CastWrapperTpl<D, R>(derived());
	}

	// Passes on the caller's own op object, where the built-in operations pass a
	// default-constructed one, so a functor that carries settings can be used.
	template <typename D>
	template <typename Op>
	internal::UnaryOpTpl<Op, D> ExprBaseTpl<D>::unaryExpr(const Op& op) const
	{
		return internal::UnaryOpTpl<Op, D>(derived(), op);
	}

	template <typename D>
	template <typename Op, typename R>
	internal::BinaryOpTpl<Op, D, R> ExprBaseTpl<D>::binaryExpr(const ExprBaseTpl<R>& r, const Op& op) const
	{
		// The braced return needs a constructor of BinaryOpTpl that is not explicit; the functor
		// comes last, after both operands.
		return {derived(), r.derived(), op};
	}

	// The named accessors and streamChannels all end here. The list may repeat an index or be
	// empty: streamChannels(3) passes {0, 0, 0}, streamChannels(0) passes {}.
	template <typename D>
	internal::ChannelSwizzleViewTpl<D> ExprBaseTpl<D>::channelSwizzle(const std::vector<size_t>& indices) const
	{
		return internal::ChannelSwizzleViewTpl<D>(derived(), indices);
	}

// These fold the channels within a pixel and stay nodes, while sum, prod, max and min run over the
// pixels and return numbers.
#define OSTRELAN_EXPR_CHANNEL_REDUCTION(Op, Name)                                                 \
	template <typename D>                                                                          \
	internal::ChannelReductionTpl<ImgOps::Op, D> ExprBaseTpl<D>::Name() const                      \
	{                                                                                              \
		return internal::ChannelReductionTpl<ImgOps::Op, D>(derived());                           \
	}
	OSTRELAN_EXPR_CHANNEL_REDUCTION(add, channelSum)
	OSTRELAN_EXPR_CHANNEL_REDUCTION(max, channelMax)
	OSTRELAN_EXPR_CHANNEL_REDUCTION(min, channelMin)
	OSTRELAN_EXPR_CHANNEL_REDUCTION(mult, channelProd)
	OSTRELAN_EXPR_CHANNEL_REDUCTION(length, length)
#undef OSTRELAN_EXPR_CHANNEL_REDUCTION

	template <typename D>
	internal::ChannelReductionTpl<ImgOps::add, internal::UnaryOpTpl<ImgOps::pow2, D>> ExprBaseTpl<D>::squaredLength() const
	{
		// Squares before adding: a pixel (3, 4) gives 9 + 16 = 25, where adding first would give
		// 49.
		return internal::ChannelReductionTpl<ImgOps::add, internal::UnaryOpTpl<ImgOps::pow2, D>>(pow2());
	}

	template <typename D>
	internal::BinaryOpTpl<ImgOps::divide, internal::ChannelReductionTpl<ImgOps::add, D>, Scalar<int>> ExprBaseTpl<D>::channelMean() const
	{
		// The divisor is read from the descriptor while the tree is built and stays fixed
		// afterwards. A pixel (2, 4, 9) gives 15 / 3 = 5.
		return {channelSum(), Scalar<int>(derived().imgDesc().channels), ImgOps::divide()};
	}

	template <typename D>
	internal::CombineChannelsTpl<const D, const Scalar<double>> ExprBaseTpl<D>::appendZero() const
	{
		// (x, y, z) becomes (x, y, z, 0), a direction in homogeneous coordinates, which a matrix's
		// translation leaves alone.
		return internal::CombineChannelsTpl<const D, const Scalar<double>>(derived(), Scalar<double>(0.0));
	}

	template <typename D>
	internal::CombineChannelsTpl<const D, const Scalar<double>> ExprBaseTpl<D>::homogeneous() const
	{
		// (x, y, z) becomes (x, y, z, 1), a point, so a 4x4 matrix also applies its translation.
		return internal::CombineChannelsTpl<const D, const Scalar<double>>(derived(), Scalar<double>(1.0));
	}

	template <typename D>
	Eigen::VectorXd ExprBaseTpl<D>::sum() const
	{
		return internal::ReductionWrapperTpl<ImgOps::add, D>(derived()).reduce(nullptr);
	}

	template <typename D>
	Eigen::VectorXd ExprBaseTpl<D>::sum(const Selection& frames) const
	{
		// The functor is spelled out only because the selection is the constructor's third
		// argument.
		return internal::ReductionWrapperTpl<ImgOps::add, D>(derived(), ImgOps::add(), frames).reduce(nullptr);
	}

	template <typename D>
	Eigen::VectorXd ExprBaseTpl<D>::prod() const
	{
		// reduceGl recognises the functor by its type and takes only add, mult, max and min; it
		// returns false for another one.
		return internal::ReductionWrapperTpl<ImgOps::mult, D>(derived()).reduce(nullptr);
	}

	template <typename D>
	Eigen::VectorXd ExprBaseTpl<D>::max(std::vector<Eigen::Vector4i>* positions) const
	{
		// When reduceGl fills the positions, it replaces the vector with one entry per channel. In
		// an image 4 wide and 3 high, pixel index 6 becomes (2, 1, 0, 0); a channel holding only
		// NaN keeps (-1, -1, -1, -1).
		return internal::ReductionWrapperTpl<ImgOps::max, D>(derived()).reduce(positions);
	}

	template <typename D>
	Eigen::VectorXd ExprBaseTpl<D>::min(std::vector<Eigen::Vector4i>* positions) const
	{
		// In reduceGl the comparison is strict, so among equal values the first pixel in index
		// order is reported.
		return internal::ReductionWrapperTpl<ImgOps::min, D>(derived()).reduce(positions);
	}

	template <typename D>
	Eigen::VectorXd ExprBaseTpl<D>::l1Norm() const
	{
		// Taking abs first keeps signs from cancelling: -3 and 4 give 7, not 1.
		return abs().sum();
	}

	template <typename D>
	Eigen::VectorXd ExprBaseTpl<D>::squaredl2Norm() const
	{
		return pow2().sum();
	}

	template <typename D>
	Eigen::VectorXd ExprBaseTpl<D>::l2Norm() const
	{
		// The root is taken once per channel, on the finished sums: pixels -3 and 4 give 25, then
		// 5. Eigen needs array() for an element-wise root and matrix() to get back to a vector.
		return squaredl2Norm().array().sqrt().matrix();
	}

	template <typename D>
	Eigen::VectorXd ExprBaseTpl<D>::lInfNorm() const
	{
		// The null pointer selects the reduction; max(0) would pick the number overload and build
		// a clamp node.
		return abs().max(nullptr);
	}

	template <typename D>
	internal::ReductionWrapperTpl<ImgOps::add, D> ExprBaseTpl<D>::lazySum() const
	{
		return internal::ReductionWrapperTpl<ImgOps::add, D>(derived());
	}

	template <typename D>
	internal::DeviceStrategyWrapperTpl<D> ExprBaseTpl<D>::forceGPU() const
	{
		// For strategy Any, reduceGl declines unless some operand already has a GPU copy; a root
		// reporting GpuOnly skips that test.
		return internal::DeviceStrategyWrapperTpl<D>(derived(), DeviceStrategy::GpuOnly);
	}

	template <typename D>
	internal::DeviceStrategyWrapperTpl<D> ExprBaseTpl<D>::forceCPU() const
	{
		// gpuObstacle keeps a tree off the GPU when its root reports CpuOnly.
		return internal::DeviceStrategyWrapperTpl<D>(derived(), DeviceStrategy::CpuOnly);
	}

	template <typename D>
	internal::PolyWrapper<D> ExprBaseTpl<D>::polyWrapper() const
	{
		return internal::PolyWrapper<D>(derived());
	}

	template <typename D>
	std::unique_ptr<ExprBase> ExprBaseTpl<D>::uniquePolyWrapper() const
	{
		// The static type D disappears here, so trees of different shapes fit one pointer type.
		// Deletion goes through ExprBase, which therefore needs a virtual destructor.
		return std::make_unique<internal::PolyWrapper<D>>(derived());
	}

	template <typename D>
	std::shared_ptr<ExprBase> ExprBaseTpl<D>::sharedPolyWrapper() const
	{
		return std::make_shared<internal::PolyWrapper<D>>(derived());
	}

	template <typename R>
	internal::BinaryOpTpl<ImgOps::mult, Scalar<double>, R> operator*(double s, const ExprBaseTpl<R>& r)
	{
		// The number stays the left operand, so s * x and x * s have different node types.
		return {Scalar<double>(s), r.derived(), ImgOps::mult()};
	}

	template <typename R>
	internal::BinaryOpTpl<ImgOps::add, Scalar<double>, R> operator+(double s, const ExprBaseTpl<R>& r)
	{
		return {Scalar<double>(s), r.derived(), ImgOps::add()};
	}

	template <typename R>
	internal::BinaryOpTpl<ImgOps::divide, Scalar<double>, R> operator/(double s, const ExprBaseTpl<R>& r)
	{
		return {Scalar<double>(s), r.derived(), ImgOps::divide()};
	}

	template <ScalarValue N, typename R>
	internal::BinaryOpTpl<ImgOps::minus, Scalar<N>, R> operator-(N n, const ExprBaseTpl<R>& r)
	{
		// 1 - mask keeps a Scalar<int>, whereas mask - 1 holds a Scalar<double>.
		return {Scalar<N>(n), r.derived(), ImgOps::minus()};
	}

	template <typename A, typename B>
	internal::BinaryOpTpl<ImgOps::divideIfNotZero, A, B> divideIfNotZero(const ExprBaseTpl<A>& a, const ExprBaseTpl<B>& b)
	{
		return {a.derived(), b.derived(), ImgOps::divideIfNotZero()};
	}

	template <typename A, typename B>
	internal::BinaryOpTpl<ImgOps::binaryAnd, A, B> logicalAnd(const ExprBaseTpl<A>& a, const ExprBaseTpl<B>& b)
	{
		return {a.derived(), b.derived(), ImgOps::binaryAnd()};
	}

	template <typename A, typename B>
	internal::CombineChannelsTpl<const A, const B> combineChannels(const ExprBaseTpl<A>& a, const ExprBaseTpl<B>& b)
	{
		return internal::CombineChannelsTpl<const A, const B>(a.derived(), b.derived());
	}

	template <typename A, typename B, typename C>
	internal::CombineChannelsTpl<const A, const B, const C> combineChannels(const ExprBaseTpl<A>& a, const ExprBaseTpl<B>& b, const ExprBaseTpl<C>& c)
	{
		// Both GPU paths stop at four channels, so operands of 2, 1 and 1 channels still fit.
		return internal::CombineChannelsTpl<const A, const B, const C>(a.derived(), b.derived(), c.derived());
	}
}
