/*
 * Expression nodes that rearrange channels: one stacks the channels of several operands, one picks
 * channels by index, one folds all channels into one. Each node holds its operands by value and
 * rebuilds itself around converted operands when a frame is selected, a pixel type is fixed or a
 * variable is bound. CPU evaluation then goes through cpuReady, which passes the channel count
 * each operand must supply down the tree, and valueAt, which computes one channel at one position.
 * cpuReady has to succeed first, since valueAt does not repeat all of its checks. GPU evaluation
 * reaches the same operands through the Gl accessors.
 */
#pragma once

#include "host/imagemath/ExprBaseTpl.h"
#include "host/imagemath/Helpers.h"
#include "host/imagemath/NodeBases.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace Ostrelan::ImageMath::internal
{
	/// Operand index per output channel: operand k repeated counts[k] times, in operand order.
	std::vector<int> makeOperandIndexList(std::vector<int> counts);
	/// Channel within its operand per output channel: 0 ... counts[k] - 1 for each operand k in turn.
	std::vector<int> makeChannelInOperandList(std::vector<int> counts);

	/// Stacks the channels of several operands into one value: operand 0's channels first, then operand 1's.
	/// The channel maps are computed once, at construction, from the operands' descriptors.
	template <typename... Args>
	class CombineChannelsTpl : public CombineChannelsBase, public CombineChannelsGl, public ExprBaseTpl<CombineChannelsTpl<Args...>>
	{
		static constexpr size_t N = sizeof...(Args);
		using Operands = std::tuple<std::remove_const_t<Args>...>;

	public:
		// The highest operand kind wins, so a single operand over image sets (kind 2) makes the
		// whole combination one, which assignImage refuses at compile time.
		static constexpr int kind = std::max({std::remove_const_t<Args>::kind...});
		static constexpr bool isDynamic = (std::remove_const_t<Args>::isDynamic || ...);
		static constexpr bool hasVariable = (std::remove_const_t<Args>::hasVariable || ...);

		// Operands are taken by value and moved into the tuple; the descriptors are therefore read
		// from the stored operands, not from the parameters.
		explicit CombineChannelsTpl(std::remove_const_t<Args>... operands) : m_operands(std::move(operands)...)
		{
			// The comma fold runs left to right, so entry k belongs to operand k. operandsReady
			// relies on that order.
			std::apply([this](const auto&... o) { (m_channelCounts.push_back(o.imgDesc().channels), ...); }, m_operands);
			m_totalChannels = 0;
			// A count below zero adds nothing. For operands of 3 and 1 channels the total is 4,
			// the operand list 0, 0, 0, 1 and the component list 0, 1, 2, 0.
			for (int c : m_channelCounts)
				m_totalChannels += c > 0 ? c : 0;
			m_channelToOperand = makeOperandIndexList(m_channelCounts);
			m_channelToComponent = makeChannelInOperandList(m_channelCounts);
		}
		// Copies the channel maps along with the operands instead of reading the descriptors
		// again.
		CombineChannelsTpl(const CombineChannelsTpl&) = default;
		CombineChannelsTpl& operator=(const CombineChannelsTpl&) = delete;

		const std::vector<int>& channelCounts() const { return m_channelCounts; }
		int totalChannels() const { return m_totalChannels; }
		const std::vector<int>& channelToOperand() const { return m_channelToOperand; }
		const std::vector<int>& channelToComponent() const { return m_channelToComponent; }
		template <size_t I>
		const auto& operand() const { return std::get<I>(m_operands); }

		ImageDescriptor imgDesc() const override
		{
			std::vector<ImageDescriptor> descs;
			std::apply([&descs](const auto&... o) { (descs.push_back(o.imgDesc()), ...); }, m_operands);
			ImageDescriptor d = combineImageDescriptors(descs, true, std::nullopt);
			// Overrides the channel count of the combined descriptor, so that the node reports the
			// same total that cpuReady and valueAt check against.
			d.channels = m_totalChannels;
			return d;
		}
		/// The largest of the operands' counts; they are not required to agree.
		int numImgs() const override
		{
			std::vector<int> counts;
			counts.reserve(N);
			std::apply([&counts](const auto&... o) { (counts.push_back(o.numImgs()), ...); }, m_operands);
			// Dereferencing the result needs at least one operand.
			return *std::max_element(counts.begin(), counts.end());
		}
		DeviceStrategy deviceStrategy() const override
		{
			std::vector<DeviceStrategy> values;
			std::apply([&values](const auto&... o) { (values.push_back(o.deviceStrategy()), ...); }, m_operands);
			// Starting from the first operand's own strategy avoids having to choose a neutral
			// start value; like numImgs, this needs at least one operand.
			DeviceStrategy s = values.front();
			for (DeviceStrategy v : values)
				s = minStrategy(s, v);
			return s;
		}
		std::vector<GlExprInterface*> operandsGl() override
		{
			// The pointers lead into this node's tuple, in operand order, and are valid only as
			// long as the node itself.
			return std::apply([](auto&... o) { return std::vector<GlExprInterface*>{static_cast<GlExprInterface*>(&o)...}; }, m_operands);
		}
		std::vector<const GlExprInterface*> operandsGl() const override
		{
			return std::apply([](const auto&... o) { return std::vector<const GlExprInterface*>{static_cast<const GlExprInterface*>(&o)...}; }, m_operands);
		}
		const ExprInterface* exprInterface() const override { return this; }

		template <typename T>
		auto toTyped() const
		{
			// Builds a new node, whose constructor works the channel maps out again from the
			// converted operands' descriptors. The argument types are passed as const, which is
			// why the class strips const before it stores or queries them.
			return std::apply([](const auto&... o) { return CombineChannelsTpl<const decltype(o.template toTyped<T>())...>(o.template toTyped<T>()...); }, m_operands);
		}
		template <typename T>
		auto asTyped() const { return toTyped<T>(); }
		auto atFrame(int i) const
		{
			// The channel counts are read again from the operands' forms for this frame.
			return std::apply([i](const auto&... o) { return CombineChannelsTpl<const decltype(o.atFrame(i))...>(o.atFrame(i)...); }, m_operands);
		}
		auto convertToSharedImgExpr(size_t i) const { return atFrame(static_cast<int>(i)); }
		template <typename Leaf>
		auto bindVariable(const Leaf& leaf) const
		{
			return std::apply([&leaf](const auto&... o) { return CombineChannelsTpl<const decltype(o.bindVariable(leaf))...>(o.bindVariable(leaf)...); }, m_operands);
		}
		template <typename F>
		void visitLeaves(F&& f) const
		{
			std::apply([&f](const auto&... o) { (o.visitLeaves(f), ...); }, m_operands);
		}

		bool cpuReady(const CpuCheck& grid, int channels, std::string& why) const
		{
			// Reading fewer channels than the node has is allowed, reading more is refused: a
			// combination of 3 and 1 channels passes at 4 and fails at 5.
			if (channels > m_totalChannels)
			{
				why = "a channel combination of " + std::to_string(m_totalChannels) + " channels is read at " + std::to_string(channels);
				return false;
			}
			return operandsReady(grid, why, std::make_index_sequence<N>());
		}
		double valueAt(const PixelPos& p, int c) const
		{
			// This total is the only bound on the two list lookups below, so it must not exceed
			// the length of either list.
			if (c < 0 || c >= m_totalChannels)
				return 0.0;
			// With operands of 3 and 1 channels, c = 3 gives operand 1, component 0.
			return readOperand(m_channelToOperand[size_t(c)], p, m_channelToComponent[size_t(c)]);
		}
		/// Output channel c of operand j at p; 0 for an index that names no operand.
		template <size_t I = 0>
		double readOperand(int j, const PixelPos& p, int component) const
		{
			// std::get needs a compile-time index, so the run-time j is compared with I = 0, 1,
			// ... in turn. The constexpr test ends the recursion before a tuple element past the
			// last would be named.
			if constexpr (I < N)
				return j == int(I) ? std::get<I>(m_operands).valueAt(p, component) : readOperand<I + 1>(j, p, component);
			else
				return 0.0;
		}

	private:
		template <size_t... I>
		bool operandsReady(const CpuCheck& grid, std::string& why, std::index_sequence<I...>) const
		{
			// Each operand is checked for its full channel count, even when the caller reads fewer
			// output channels. The fold stops at the first refusal, so later operands cannot
			// overwrite its reason.
			return (std::get<I>(m_operands).cpuReady(grid, m_channelCounts[I], why) && ...);
		}

		Operands m_operands;
		std::vector<int> m_channelCounts;
		int m_totalChannels = 0;
		std::vector<int> m_channelToOperand;
		std::vector<int> m_channelToComponent;
	};

	/// Picks channels of one operand by a list of channel indices (any order, repetition allowed).
	template <typename X>
	class ChannelSwizzleViewTpl : public ChannelSwizzleViewBase, public ChannelSwizzleViewGl, public ExprBaseTpl<ChannelSwizzleViewTpl<X>>
	{
	public:
		static constexpr int kind = X::kind;
		static constexpr bool isDynamic = X::isDynamic;
		static constexpr bool hasVariable = X::hasVariable;

		ChannelSwizzleViewTpl(const X& operand, const std::vector<size_t>& channels) : ChannelSwizzleViewBase(channels), m_operand(operand) {}
		ChannelSwizzleViewTpl(const ChannelSwizzleViewTpl&) = default;
		ChannelSwizzleViewTpl& operator=(const ChannelSwizzleViewTpl&) = delete;

		const X& operand() const { return m_operand; }

		/// Over a writable image or image-set leaf: adds the expression to the view's channels of every
		/// selected frame, leaving the other channels as they are (on the GPU through the colour mask, on the
		/// CPU by storing only the view's channels, the sum in double). Returns when every frame is written;
		/// `tryAdd` answers false when a frame was refused (logged, that frame untouched).
		template <typename E>
		bool tryAdd(const ExprBaseTpl<E>& expr);
		template <typename E>
		ChannelSwizzleViewTpl& operator+=(const ExprBaseTpl<E>& expr)
		{
			// The result is dropped here; a caller that must know about refused frames uses
			// tryAdd. Its body is in Assignment.h, which has to be included wherever channels are
			// added.
			tryAdd(expr);
			return *this;
		}

		int numImgs() const override { return m_operand.numImgs(); }
		/// A view of more than four channels is never evaluated on the GPU.
		DeviceStrategy deviceStrategy() const override
		{
			// The limit counts list entries, so a channel listed twice counts twice.
			const DeviceStrategy cap = channelIndices().size() <= 4 ? DeviceStrategy::Any : DeviceStrategy::CpuOnly;
			return minStrategy(m_operand.deviceStrategy(), cap);
		}
		GlExprInterface& operandGl() override { return m_operand; }
		const GlExprInterface& operandGl() const override { return m_operand; }
		const ExprInterface* exprInterface() const override { return this; }

		template <typename T>
		auto toTyped() const
		{
			using TX = decltype(m_operand.template toTyped<T>());
			// The index list is carried over unchanged, since the conversion does not renumber the
			// operand's channels.
			return ChannelSwizzleViewTpl<TX>(m_operand.template toTyped<T>(), channelIndices());
		}
		template <typename T>
		auto asTyped() const { return toTyped<T>(); }
		auto atFrame(int i) const
		{
			using FX = decltype(m_operand.atFrame(i));
			return ChannelSwizzleViewTpl<FX>(m_operand.atFrame(i), channelIndices());
		}
		auto convertToSharedImgExpr(size_t i) const { return atFrame(static_cast<int>(i)); }
		template <typename Leaf>
		auto bindVariable(const Leaf& leaf) const
		{
			using BX = decltype(m_operand.bindVariable(leaf));
			return ChannelSwizzleViewTpl<BX>(m_operand.bindVariable(leaf), channelIndices());
		}
		template <typename F>
		void visitLeaves(F&& f) const { m_operand.visitLeaves(f); }

		bool cpuReady(const CpuCheck& grid, int channels, std::string& why) const
		{
			const std::vector<size_t>& list = channelIndices();
			if (channels > int(list.size()))
			{
				why = "a channel view of " + std::to_string(list.size()) + " channels is read at " + std::to_string(channels);
				return false;
			}
			// The operand must reach the highest listed index, not just the length of the list:
			// for the list 2, 0 the view has two channels but needs three from its operand. An
			// empty list needs none.
			size_t needed = 0;
			for (size_t c : list)
				needed = std::max(needed, c + 1);
			return m_operand.cpuReady(grid, int(needed), why);
		}
		// c is not checked against the list, so cpuReady must have accepted the channel count
		// before. With the list 2, 0, output channel 0 reads operand channel 2.
		double valueAt(const PixelPos& p, int c) const { return m_operand.valueAt(p, int(channelIndices()[size_t(c)])); }

	private:
		X m_operand;
	};

	/// Folds the channels of one operand into one channel with an operator (sum, maximum, minimum, product,
	/// Euclidean length). On the CPU every output channel reads the same fold.
	template <typename Op, typename X>
	class ChannelReductionTpl : public ChannelReductionBase, public ChannelReductionGl, public ExprBaseTpl<ChannelReductionTpl<Op, X>>
	{
	public:
		static constexpr int kind = X::kind;
		static constexpr bool isDynamic = X::isDynamic;
		static constexpr bool hasVariable = X::hasVariable;

		// The operand's channel count is read once, here; cpuReady and valueAt both use it, so the
		// fold covers exactly the channels that were checked.
		explicit ChannelReductionTpl(const X& operand, const Op& op = Op()) : m_operand(operand), m_op(op), m_channels(operand.imgDesc().channels) {}
		ChannelReductionTpl(const ChannelReductionTpl&) = default;
		ChannelReductionTpl& operator=(const ChannelReductionTpl&) = delete;

		const X& operand() const { return m_operand; }

		/// One channel; double, except a sum over run-time typed leaves, which keeps its operand's type.
		ImageDescriptor imgDesc() const override
		{
			ImageDescriptor d = m_operand.imgDesc();
			d.channels = 1;
			if (!(std::is_same_v<Op, ImgOps::add> && X::isDynamic))
				d.pixelType = PixelType::Double;
			return d;
		}
		int numImgs() const override { return m_operand.numImgs(); }
		DeviceStrategy deviceStrategy() const override { return m_operand.deviceStrategy(); }
		GlExprInterface& operandGl() override { return m_operand; }
		const GlExprInterface& operandGl() const override { return m_operand; }
		const ImgOps::BinaryImgOpGl& opGl() const override { return m_op; }
		ExprInterface& operandExpr() override { return m_operand; }
		const ExprInterface& operandExpr() const override { return m_operand; }
		const ExprInterface* exprInterface() const override { return this; }

		template <typename T>
		auto toTyped() const
		{
			using TX = decltype(m_operand.template toTyped<T>());
			// Only the operand is passed on and the new node default-constructs its operator, so
			// Op must not carry state.
			return ChannelReductionTpl<Op, TX>(m_operand.template toTyped<T>());
		}
		template <typename T>
		auto asTyped() const { return toTyped<T>(); }
		auto atFrame(int i) const
		{
			using FX = decltype(m_operand.atFrame(i));
			return ChannelReductionTpl<Op, FX>(m_operand.atFrame(i));
		}
		auto convertToSharedImgExpr(size_t i) const { return atFrame(static_cast<int>(i)); }
		template <typename Leaf>
		auto bindVariable(const Leaf& leaf) const
		{
			using BX = decltype(m_operand.bindVariable(leaf));
			return ChannelReductionTpl<Op, BX>(m_operand.bindVariable(leaf));
		}
		template <typename F>
		void visitLeaves(F&& f) const { m_operand.visitLeaves(f); }

		// The requested channel count is ignored because valueAt ignores its channel too; what
		// matters is that the operand can deliver every channel being folded.
		bool cpuReady(const CpuCheck& grid, int, std::string& why) const { return m_operand.cpuReady(grid, m_channels, why); }
		double valueAt(const PixelPos& p, int) const
		{
			// Without channels there is no first value to start the fold from, so the result is 0.
			if (m_channels <= 0)
				return 0.0;
			// The length needs its own branch because each value has to be squared, the first
			// included. Channels 3 and 4 give 9 + 16 = 25 and so 5; a single channel of -3 gives
			// 3, where the general fold would return -3 unchanged.
			if constexpr (std::is_same_v<Op, ImgOps::length>)
			{
				double s = 0.0;
				for (int k = 0; k < m_channels; ++k)
				{
					const double v = m_operand.valueAt(p, k);
					s += v * v;
				}
				return std::sqrt(s);
			}
			else
			{
				// Starting from channel 0 instead of a constant suits every operator: a start of 0
				// would spoil a product, or a minimum of positive values. For a maximum over 2, 7,
				// 5 the accumulator goes 2, 7, 7.
				double acc = m_operand.valueAt(p, 0);
				for (int k = 1; k < m_channels; ++k)
					acc = m_op(acc, m_operand.valueAt(p, k));
				return acc;
			}
		}

	private:
		X m_operand;
		Op m_op;
		int m_channels;
	};
}
