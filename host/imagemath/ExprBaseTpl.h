#pragma once

#include "host/imagemath/Forward.h"
#include "host/imagemath/ImgOps.h"

#include <Eigen/Core>

#include <concepts>
#include <memory>
#include <type_traits>
#include <vector>

namespace Ostrelan::ImageMath
{
	/// A plain number that becomes a constant leaf of its own type.
	template <typename N>
	concept ScalarValue = std::is_same_v<N, int> || std::is_same_v<N, float> || std::is_same_v<N, double>;

	/// The empty base of every expression node D that carries the expression-building operations. Nodes are
	/// values: every operation copies its operands into the new node and nothing is evaluated until the tree
	/// is assigned to an image leaf (or reduced).
	template <typename D>
	class ExprBaseTpl
	{
	public:
		const D& derived() const { return static_cast<const D&>(*this); }

		// Two expressions.
		template <typename R>
		internal::BinaryOpTpl<ImgOps::add, D, R> operator+(const ExprBaseTpl<R>& r) const { return {derived(), r.derived(), ImgOps::add()}; }
		template <typename R>
		internal::BinaryOpTpl<ImgOps::minus, D, R> operator-(const ExprBaseTpl<R>& r) const { return {derived(), r.derived(), ImgOps::minus()}; }
		template <typename R>
		internal::BinaryOpTpl<ImgOps::mult, D, R> operator*(const ExprBaseTpl<R>& r) const { return {derived(), r.derived(), ImgOps::mult()}; }
		template <typename R>
		internal::BinaryOpTpl<ImgOps::divide, D, R> operator/(const ExprBaseTpl<R>& r) const { return {derived(), r.derived(), ImgOps::divide()}; }
		template <typename R>
		internal::BinaryOpTpl<ImgOps::less, D, R> operator<(const ExprBaseTpl<R>& r) const { return {derived(), r.derived(), ImgOps::less()}; }
		template <typename R>
		internal::BinaryOpTpl<ImgOps::lessEqual, D, R> operator<=(const ExprBaseTpl<R>& r) const { return {derived(), r.derived(), ImgOps::lessEqual()}; }
		template <typename R>
		internal::BinaryOpTpl<ImgOps::greater, D, R> operator>(const ExprBaseTpl<R>& r) const { return {derived(), r.derived(), ImgOps::greater()}; }
		template <typename R>
		internal::BinaryOpTpl<ImgOps::equal, D, R> operator==(const ExprBaseTpl<R>& r) const { return {derived(), r.derived(), ImgOps::equal()}; }
		template <typename R>
		internal::BinaryOpTpl<ImgOps::notEqual, D, R> operator!=(const ExprBaseTpl<R>& r) const { return {derived(), r.derived(), ImgOps::notEqual()}; }
		template <typename R>
		internal::BinaryOpTpl<ImgOps::max, D, R> max(const ExprBaseTpl<R>& r) const { return {derived(), r.derived(), ImgOps::max()}; }
		template <typename R>
		internal::BinaryOpTpl<ImgOps::min, D, R> min(const ExprBaseTpl<R>& r) const { return {derived(), r.derived(), ImgOps::min()}; }
		template <typename R>
		internal::BinaryOpTpl<ImgOps::pow, D, R> pow(const ExprBaseTpl<R>& r) const { return {derived(), r.derived(), ImgOps::pow()}; }

		// An expression and a number on the right: arithmetic takes a double constant, comparisons and the
		// clamps keep the number's own type (an int label, a float threshold).
		internal::BinaryOpTpl<ImgOps::add, D, Scalar<double>> operator+(double s) const;
		internal::BinaryOpTpl<ImgOps::minus, D, Scalar<double>> operator-(double s) const;
		internal::BinaryOpTpl<ImgOps::mult, D, Scalar<double>> operator*(double s) const;
		internal::BinaryOpTpl<ImgOps::divide, D, Scalar<double>> operator/(double s) const;
		template <ScalarValue N>
		internal::BinaryOpTpl<ImgOps::less, D, Scalar<N>> operator<(N n) const;
		template <ScalarValue N>
		internal::BinaryOpTpl<ImgOps::lessEqual, D, Scalar<N>> operator<=(N n) const;
		template <ScalarValue N>
		internal::BinaryOpTpl<ImgOps::greater, D, Scalar<N>> operator>(N n) const;
		template <ScalarValue N>
		internal::BinaryOpTpl<ImgOps::equal, D, Scalar<N>> operator==(N n) const;
		template <ScalarValue N>
		internal::BinaryOpTpl<ImgOps::notEqual, D, Scalar<N>> operator!=(N n) const;
		template <ScalarValue N>
		internal::BinaryOpTpl<ImgOps::max, D, Scalar<N>> max(N n) const;
		template <ScalarValue N>
		internal::BinaryOpTpl<ImgOps::min, D, Scalar<N>> min(N n) const;
		/// x to the integer power k (the C library's pow on the CPU).
		internal::BinaryOpTpl<ImgOps::pow, D, Scalar<int>> pow(int k) const;

		// One operand.
		internal::UnaryOpTpl<ImgOps::pow2, D> pow2() const;
		internal::UnaryOpTpl<ImgOps::abs, D> abs() const;
		internal::UnaryOpTpl<ImgOps::sqrt, D> sqrt() const;
		internal::UnaryOpTpl<ImgOps::exp, D> exp() const;
		internal::UnaryOpTpl<ImgOps::log, D> log() const;
		internal::UnaryOpTpl<ImgOps::sign, D> sign() const;
		internal::UnaryOpTpl<ImgOps::sin, D> sin() const;
		internal::UnaryOpTpl<ImgOps::cos, D> cos() const;
		/// The same expression, evaluated only on the GPU (strategy 1) or only on the CPU (strategy 0).
		internal::DeviceStrategyWrapperTpl<D> forceGPU() const;
		internal::DeviceStrategyWrapperTpl<D> forceCPU() const;
		internal::UnaryOpTpl<ImgOps::unaryMinus, D> operator-() const;
		/// The same values, declared to the GPU as values of type R (a comparison cast to an int mask).
		template <typename R>
		internal::CastWrapperTpl<D, R> castTo() const;
		/// A custom per-pixel operation: op(x), or op(x, r) with a right operand. The functor gives the CPU
		/// value and the GLSL text the way the built-in operations of ImgOps do.
		template <typename Op>
		internal::UnaryOpTpl<Op, D> unaryExpr(const Op& op) const;
		template <typename Op, typename R>
		internal::BinaryOpTpl<Op, D, R> binaryExpr(const ExprBaseTpl<R>& r, const Op& op) const;

		// Channels.
		internal::ChannelSwizzleViewTpl<D> channelSwizzle(const std::vector<size_t>& indices) const;
		internal::ChannelSwizzleViewTpl<D> x() const { return channelSwizzle({0}); }
		internal::ChannelSwizzleViewTpl<D> y() const { return channelSwizzle({1}); }
		internal::ChannelSwizzleViewTpl<D> z() const { return channelSwizzle({2}); }
		internal::ChannelSwizzleViewTpl<D> w() const { return channelSwizzle({3}); }
		internal::ChannelSwizzleViewTpl<D> r() const { return channelSwizzle({0}); }
		internal::ChannelSwizzleViewTpl<D> g() const { return channelSwizzle({1}); }
		internal::ChannelSwizzleViewTpl<D> b() const { return channelSwizzle({2}); }
		internal::ChannelSwizzleViewTpl<D> a() const { return channelSwizzle({3}); }
		internal::ChannelSwizzleViewTpl<D> xy() const { return channelSwizzle({0, 1}); }
		internal::ChannelSwizzleViewTpl<D> rg() const { return channelSwizzle({0, 1}); }
		internal::ChannelSwizzleViewTpl<D> xyz() const { return channelSwizzle({0, 1, 2}); }
		internal::ChannelSwizzleViewTpl<D> rgb() const { return channelSwizzle({0, 1, 2}); }
		internal::ChannelSwizzleViewTpl<D> xyzw() const { return channelSwizzle({0, 1, 2, 3}); }
		internal::ChannelSwizzleViewTpl<D> rgba() const { return channelSwizzle({0, 1, 2, 3}); }
		/// Channel 0 repeated n times.
		internal::ChannelSwizzleViewTpl<D> streamChannels(int n) const { return channelSwizzle(std::vector<size_t>(size_t(n > 0 ? n : 0), 0)); }
		internal::ChannelReductionTpl<ImgOps::add, D> channelSum() const;
		internal::ChannelReductionTpl<ImgOps::max, D> channelMax() const;
		internal::ChannelReductionTpl<ImgOps::min, D> channelMin() const;
		internal::ChannelReductionTpl<ImgOps::mult, D> channelProd() const;
		internal::ChannelReductionTpl<ImgOps::length, D> length() const;
		internal::ChannelReductionTpl<ImgOps::add, internal::UnaryOpTpl<ImgOps::pow2, D>> squaredLength() const;
		internal::BinaryOpTpl<ImgOps::divide, internal::ChannelReductionTpl<ImgOps::add, D>, Scalar<int>> channelMean() const;
		internal::CombineChannelsTpl<const D, const Scalar<double>> appendZero() const;
		internal::CombineChannelsTpl<const D, const Scalar<double>> homogeneous() const;

		// Reductions over every pixel (and every frame of a set), one value per channel.
		Eigen::VectorXd sum() const;
		/// The sum over the frames of a set that the selection holds (every frame when it is empty), whatever
		/// the sets' own selections say.
		Eigen::VectorXd sum(const Selection& frames) const;
		Eigen::VectorXd prod() const;
		/// Largest / smallest value per channel; with positions, also where it is reached (x, y, z, frame).
		Eigen::VectorXd max(std::vector<Eigen::Vector4i>* positions = nullptr) const;
		Eigen::VectorXd min(std::vector<Eigen::Vector4i>* positions = nullptr) const;
		Eigen::VectorXd l1Norm() const;
		Eigen::VectorXd squaredl2Norm() const;
		Eigen::VectorXd l2Norm() const;
		Eigen::VectorXd lInfNorm() const;
		/// The sum per channel as a node that is reduced only when asked (`reduce`), for example once per frame
		/// of a leaf whose image changes in between.
		internal::ReductionWrapperTpl<ImgOps::add, D> lazySum() const;

		// Type erasure.
		internal::PolyWrapper<D> polyWrapper() const;
		std::unique_ptr<ExprBase> uniquePolyWrapper() const;
		std::shared_ptr<ExprBase> sharedPolyWrapper() const;

	protected:
		ExprBaseTpl() = default;
		ExprBaseTpl(const ExprBaseTpl&) = default;
		ExprBaseTpl& operator=(const ExprBaseTpl&) = default;
		~ExprBaseTpl() = default;
	};

	// A number on the left: the constant is the left operand of the node.
	template <typename R>
	internal::BinaryOpTpl<ImgOps::mult, Scalar<double>, R> operator*(double s, const ExprBaseTpl<R>& r);
	template <typename R>
	internal::BinaryOpTpl<ImgOps::add, Scalar<double>, R> operator+(double s, const ExprBaseTpl<R>& r);
	template <typename R>
	internal::BinaryOpTpl<ImgOps::divide, Scalar<double>, R> operator/(double s, const ExprBaseTpl<R>& r);
	/// n - x with the number's own type (an int constant for 1 - mask).
	template <ScalarValue N, typename R>
	internal::BinaryOpTpl<ImgOps::minus, Scalar<N>, R> operator-(N n, const ExprBaseTpl<R>& r);

	/// a / b where b is not 0, and 0 where it is (ImgOps::divideIfNotZero).
	template <typename A, typename B>
	internal::BinaryOpTpl<ImgOps::divideIfNotZero, A, B> divideIfNotZero(const ExprBaseTpl<A>& a, const ExprBaseTpl<B>& b);

	/// 1 where both a and b are non-zero, 0 elsewhere (ImgOps::binaryAnd).
	template <typename A, typename B>
	internal::BinaryOpTpl<ImgOps::binaryAnd, A, B> logicalAnd(const ExprBaseTpl<A>& a, const ExprBaseTpl<B>& b);

	/// Channels of several expressions stacked into one value, in operand order.
	template <typename A, typename B>
	internal::CombineChannelsTpl<const A, const B> combineChannels(const ExprBaseTpl<A>& a, const ExprBaseTpl<B>& b);
	template <typename A, typename B, typename C>
	internal::CombineChannelsTpl<const A, const B, const C> combineChannels(const ExprBaseTpl<A>& a, const ExprBaseTpl<B>& b, const ExprBaseTpl<C>& c);
}
