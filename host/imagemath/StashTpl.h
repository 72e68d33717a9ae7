#pragma once

#include "host/imagemath/ExprBaseTpl.h"
#include "host/imagemath/Helpers.h"
#include "host/imagemath/NodeBases.h"
#include "host/imagemath/StashVariable.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

namespace Ostrelan::ImageMath::internal
{
	/// Links every StashVariable<T> of the tree below root to source. The walk does not enter the inner
	/// expression of a nested stash: its variables belong to that stash.
	template <typename T>
	void substituteStashVariables(GlExprInterface& root, const StashSource<T>* source);

	/// True for a tree that the CPU loop can evaluate as it is: no image-set leaf and no leaf still to be
	/// converted to a typed view (converting it changes nothing).
	template <typename X>
	constexpr bool isTypedTree()
	{
		if constexpr (X::kind == 2)
			return false;
		else
			return std::is_same_v<std::decay_t<decltype(std::declval<const X&>().template toTyped<float>())>, X>;
	}

	/// GL side of every stash: names the stash's local value and declares it, right after the declarations of
	/// the stashed operand and before those of the inner expression.
	class StashGlBase : public CompositeGl
	{
	public:
		virtual GlExprInterface& stashedGl() = 0;
		virtual const GlExprInterface& stashedGl() const = 0;
		virtual GlExprInterface& innerGl() = 0;
		virtual const GlExprInterface& innerGl() const = 0;
		/// Channels of the local value (those of the stash variables).
		virtual int stashChannels() const = 0;

		std::string evalString(bool tag) const override
		{
			if (tag)
				tagAndAssignNamesHelper(*this, "");
			return innerGl().evalString(false);
		}
		std::string glslType() const override { return innerGl().glslType(); }
		void tagAndAssignNames(TagMap& tags, CounterMap& counters, const std::string& prefix) const override
		{
			// Every stash holds its own value, so each one is named on its own.
			bool owner = false;
			claimTaggedName(tags, counters, TaggingIndex(static_cast<const void*>(this)), std::type_index(typeid(StashGlBase)), prefix, "stash",
				m_identifier, owner);
			CompositeGl::tagAndAssignNames(tags, counters, prefix);
		}
		void getVariableDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const override
		{
			const GlExprInterface& stashed = stashedGl();
			stashed.getVariableDefinitionList(out, indices, prefix);
			const std::string type = glslFloatType(stashChannels());
			out += type + " " + m_identifier + " = " + glslConvert(stashed.evalString(false), stashed.glslType(), type) + ";\n";
			innerGl().getVariableDefinitionList(out, indices, prefix);
		}
		std::vector<const GlExprInterface*> children() const override { return {&stashedGl(), &innerGl()}; }
		std::vector<GlExprInterface*> children() override { return {&stashedGl(), &innerGl()}; }

	protected:
		const std::string& glIdentifier() const { return m_identifier; }

	private:
		mutable std::string m_identifier = "uninitialized";
	};

	/// Evaluates an operand (usually an image leaf) once per voxel and hands its channel values to an inner
	/// expression, which names them through StashVariable<double> wherever it needs them: a per-voxel
	/// quantity that the inner expression uses in several places (a norm over the channels, say) reads its
	/// input once. On the CPU each OpenMP thread keeps its own cache entry (the voxel last read, -1 at first,
	/// and its channel values); on the GPU the values become one local value of the shader. A copy gets a
	/// fresh cache and links the variables of its own inner expression.
	template <typename Leaf, typename Inner>
	class StashTpl : public ExprInterface, public StashGlBase, public StashSource<double>, public ExprBaseTpl<StashTpl<Leaf, Inner>>
	{
	public:
		static constexpr int kind = std::max(Leaf::kind, Inner::kind);
		static constexpr bool isDynamic = Leaf::isDynamic || Inner::isDynamic;
		static constexpr bool hasVariable = Leaf::hasVariable || Inner::hasVariable;

		/// channels: how many channels of the leaf are stashed; by default all of them.
		StashTpl(const Leaf& leaf, const Inner& inner, int channels = -1)
			: m_leaf(leaf)
			, m_inner(inner)
			, m_channels(channels >= 0 ? channels : std::max(0, m_leaf.imgDesc().channels))
		{
			resetCache();
			substituteStashVariables<double>(m_inner, this);
		}
		StashTpl(const StashTpl& o) : StashTpl(o.m_leaf, o.m_inner, o.m_channels) {}
		StashTpl& operator=(const StashTpl&) = delete;

		const Leaf& leaf() const { return m_leaf; }
		const Inner& inner() const { return m_inner; }

		// ExprInterface: the leaf's grid with the inner expression's channels.
		ImageDescriptor imgDesc() const override
		{
			ImageDescriptor d = m_leaf.imgDesc();
			d.channels = m_inner.imgDesc().channels;
			return d;
		}
		int numImgs() const override { return std::max(m_leaf.numImgs(), m_inner.numImgs()); }
		/// The leaf's, and never more than the inner expression allows (an inner operand that only the CPU can
		/// read keeps the stash on the CPU).
		DeviceStrategy deviceStrategy() const override { return minStrategy(m_leaf.deviceStrategy(), m_inner.deviceStrategy()); }
		const ExprInterface* exprInterface() const override { return this; }

		// StashGlBase
		GlExprInterface& stashedGl() override { return m_leaf; }
		const GlExprInterface& stashedGl() const override { return m_leaf; }
		GlExprInterface& innerGl() override { return m_inner; }
		const GlExprInterface& innerGl() const override { return m_inner; }
		int stashChannels() const override { return m_channels; }

		// StashSource
		const std::string& stashIdentifier() const override { return glIdentifier(); }
		int stashedChannels() const override { return m_channels; }
		double stashedValue(const PixelPos& p, int c) const override
		{
			// Only typed forms are evaluated per element; the other forms have no values to hand out.
			if constexpr (!isTypedTree<Leaf>())
				return 0.0;
			if (c < 0 || c >= m_channels)
				return 0.0;
			const int thread = omp_get_thread_num();
			if (thread >= 0 && size_t(thread) < m_cache.size())
				return cached(m_cache[size_t(thread)], p)[size_t(c)];
			// A thread outside the team that the cache was sized for (a loop nested in another parallel region)
			// keeps its entry in thread-local storage, tagged with this stash and its current loop.
			FallbackEntry& entry = fallbackEntry();
			if (entry.owner != this || entry.generation != m_generation)
			{
				entry.owner = this;
				entry.generation = m_generation;
				entry.cache = CacheEntry{-1, std::vector<double>(size_t(m_channels), 0.0)};
			}
			return cached(entry.cache, p)[size_t(c)];
		}

		// Forms of the tree: built anew, so each form links its own variables to its own cache.
		template <typename T>
		auto toTyped() const
		{
			using TL = decltype(m_leaf.template toTyped<T>());
			using TI = decltype(m_inner.template toTyped<T>());
			return StashTpl<TL, TI>(m_leaf.template toTyped<T>(), m_inner.template toTyped<T>(), m_channels);
		}
		template <typename T>
		auto asTyped() const { return toTyped<T>(); }
		auto atFrame(int i) const
		{
			using FL = decltype(m_leaf.atFrame(i));
			using FI = decltype(m_inner.atFrame(i));
			return StashTpl<FL, FI>(m_leaf.atFrame(i), m_inner.atFrame(i), m_channels);
		}
		auto convertToSharedImgExpr(size_t i) const { return atFrame(static_cast<int>(i)); }
		template <typename L>
		auto bindVariable(const L& leaf) const
		{
			using BL = decltype(m_leaf.bindVariable(leaf));
			using BI = decltype(m_inner.bindVariable(leaf));
			return StashTpl<BL, BI>(m_leaf.bindVariable(leaf), m_inner.bindVariable(leaf), m_channels);
		}
		template <typename F>
		void visitLeaves(F&& f) const
		{
			m_leaf.visitLeaves(f);
			m_inner.visitLeaves(f);
		}

		/// Checked once before a loop, on the thread that starts it: the cache is emptied here, so that values
		/// of an earlier loop over other pixels are never handed out.
		bool cpuReady(const CpuCheck& grid, int channels, std::string& why) const
		{
			if (!m_leaf.cpuReady(grid, m_channels, why) || !m_inner.cpuReady(grid, channels, why))
				return false;
			resetCache();
			return true;
		}
		double valueAt(const PixelPos& p, int c) const { return m_inner.valueAt(p, c); }

	private:
		struct CacheEntry
		{
			int64_t pixel = -1;
			std::vector<double> values;
		};
		struct FallbackEntry
		{
			const void* owner = nullptr;
			uint64_t generation = 0;
			CacheEntry cache;
		};

		static FallbackEntry& fallbackEntry()
		{
			static thread_local FallbackEntry entry;
			return entry;
		}

		/// Numbers every emptying of every stash, so that a thread-local entry never outlives its loop.
		static uint64_t nextGeneration()
		{
			static std::atomic<uint64_t> counter{0};
			return ++counter;
		}

		/// The leaf's channel values at p, read only when the entry holds another voxel.
		const std::vector<double>& cached(CacheEntry& entry, const PixelPos& p) const
		{
			if constexpr (isTypedTree<Leaf>())
			{
				if (entry.pixel != p.pixel)
				{
					for (int k = 0; k < m_channels; ++k)
						entry.values[size_t(k)] = m_leaf.valueAt(p, k);
					entry.pixel = p.pixel;
				}
			}
			(void)p;
			return entry.values;
		}

		void resetCache() const
		{
			const int threads = std::max(1, omp_get_max_threads());
			m_cache.assign(size_t(threads), CacheEntry{-1, std::vector<double>(size_t(m_channels), 0.0)});
			m_generation = nextGeneration();
		}

		Leaf m_leaf;
		Inner m_inner;
		int m_channels;
		mutable std::vector<CacheEntry> m_cache;
		mutable uint64_t m_generation = 0;
	};

	template <typename T>
	void substituteStashVariables(GlExprInterface& root, const StashSource<T>* source)
	{
		if (auto* variable = dynamic_cast<StashVariable<T>*>(&root))
		{
			variable->linkStash(source);
			return;
		}
		if (auto* nested = dynamic_cast<StashGlBase*>(&root))
		{
			substituteStashVariables(nested->stashedGl(), source);
			return;
		}
		for (GlExprInterface* child : root.children())
			substituteStashVariables(*child, source);
	}
}

namespace Ostrelan::ImageMath
{
	/// A stash of the operand's first channels (all of them by default) for the inner expression, which reads
	/// them through its StashVariable<double> leaves.
	template <typename Leaf, typename Inner>
	internal::StashTpl<Leaf, Inner> stash(const ExprBaseTpl<Leaf>& operand, const ExprBaseTpl<Inner>& inner, int channels = -1)
	{
		return internal::StashTpl<Leaf, Inner>(operand.derived(), inner.derived(), channels);
	}
}
