#pragma once

#include "ct/reconstruction/operators/Status.h"
#include "host/core/ByteSize.h"
#include "host/core/Log.h"
#include "host/core/Signal.h"
#include "host/lib/DataList.h"
#include "host/lib/GlImage.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>
#include <unordered_map>

namespace Ostrelan::ImageMath
{
	class ExprBase;
}

namespace Ostrelan::CT
{
	/// A filter operator (Base: a LinearOperator constructed from a space set and a kernel) whose pipeline
	/// entry runBlock keeps its results: filtering the same, unchanged input set again hands out the earlier
	/// result instead of filtering. Entries are kept in least-recently-used order; each costs 1, so the
	/// capacity is the number of entries. Every other operation is Base's and bypasses the cache, and a clone
	/// is a plain Base.
	///
	/// An entry is outdated by the first change of its input after it was made: the set's selection, any of
	/// its images' pixels, placement or properties, the set's deletion (so that another set made at the same
	/// address never meets its result), and a new kernel. An outdated entry is filtered again and replaced.
	/// The output list receives its own set sharing the cached images, so a later eviction never invalidates
	/// what was handed out.
	template <typename Base>
	class LRUCacheMixin : public Base
	{
	public:
		using Key = const SharedImageSet*;

		LRUCacheMixin(const SharedImageSet& space, const GlImage* kernel)
			: Base(space, kernel)
		{
		}
		~LRUCacheMixin() override { clearCache(); }

		/// Emitted once per entry that eviction removes, with the entry's key, unless blocked.
		Signal<const Key&> signalEvicted;

		Status runBlock(DataList& in, DataList& out) override { return runCached(nullptr, "", in, out); }

		/// runBlock with the input set read through an expression over it (a weighting): the result is cached
		/// under the set and reused only for the same tag, which names the expression.
		Status runCached(const ImageMath::ExprBase* expression, const std::string& tag, DataList& in, DataList& out)
		{
			SharedImageSet* input = in.getImage();
			if (!input || in.size() != 1)
				return Status::InvalidInput;
			const Key key = input;
			if (auto it = m_index.find(key); it != m_index.end())
			{
				m_list.splice(m_list.begin(), m_list, it->second);
				CacheElem& elem = *m_list.front().elem;
				if (elem.valid && elem.kernelVersion == m_kernelVersion && elem.tag == tag)
				{
					log("Found result in cache");
					out.add(elem.result->clone(SharedImageSet::ShareImages).release());
					return Status::Success;
				}
				log("Overriding outdated result");
			}
			std::unique_ptr<SharedImageSet> result;
			const Status status = filter(expression, in, out, result);
			if (status != Status::Success)
				return status;
			log("Adding result to cache");
			auto elem = std::make_unique<CacheElem>(key, std::move(result), m_kernelVersion);
			elem->tag = tag;
			elem->watch(*input);
			m_total += ByteSize(1);
			if (auto it = m_index.find(key); it != m_index.end())
			{
				m_list.splice(m_list.begin(), m_list, it->second);
				m_total -= m_list.front().cost;
				m_list.front().elem = std::move(elem);
				m_list.front().cost = ByteSize(1);
				return Status::Success;
			}
			m_list.push_front(Node{key, std::move(elem), ByteSize(1)});
			m_index[key] = m_list.begin();
			evict();
			return Status::Success;
		}

		/// Uses the kernel; cached results of a kernel with other taps are outdated.
		bool setKernel(const GlImage* kernel)
		{
			std::vector<float> taps;
			if (kernel)
			{
				std::unique_ptr<MemImage> mem = MemImage::create(kernel->descriptor());
				if (mem && kernel->download(*mem))
					for (size_t k = 0; k < mem->size(); ++k)
						taps.push_back(float(mem->valueDouble(k)));
			}
			if (taps.empty() || taps != m_kernelTaps)
				++m_kernelVersion;
			m_kernelTaps = std::move(taps);
			return Base::setKernel(kernel);
		}

		/// Sets the capacity (a value below 1 is logged and taken as 1), then evicts.
		void setCacheSize(int size)
		{
			if (size <= 0)
			{
				LOG_ERROR("CT.Solver.FDK", "Nonpositive cache size requested, using 1 instead");
				size = 1;
			}
			m_capacity = ByteSize(uint64_t(size));
			evict();
		}

		/// Drops every entry without announcing it.
		void clearCache()
		{
			m_index.clear();
			m_list.clear();
			m_total = ByteSize(0);
		}

		int cacheEntries() const { return int(m_list.size()); }
		uint64_t cacheCapacity() const { return m_capacity.bytes(); }

	private:
		struct CacheElem : public SignalReceiver
		{
			CacheElem(Key k, std::unique_ptr<SharedImageSet> r, uint64_t kernel)
				: key(k)
				, result(std::move(r))
				, kernelVersion(kernel)
			{
			}
			~CacheElem() override { disconnectAll(); }

			/// Outdates the element at the first change notification of the set or of one of its images.
			void watch(SharedImageSet& set)
			{
				set.signalSelectionChanged.connect(this, [this]() { outdate(); });
				set.signalDeleted.connect(this, [this](Data*) { outdate(); });
				for (int i = 0; i < set.size(); ++i)
				{
					SharedImage* image = set.get(i);
					image->signalImageChanged.connect(this, [this](SharedImage*) { outdate(); });
					image->signalMatrixChanged.connect(this, [this](SharedImage*) { outdate(); });
					image->signalPropertiesChanged.connect(this, [this](SharedImage*) { outdate(); });
				}
			}
			void outdate()
			{
				valid = false;
				disconnectAll();
			}

			Key key;
			std::unique_ptr<SharedImageSet> result;
			uint64_t kernelVersion;
			std::string tag;
			bool valid = true;
		};

		struct Node
		{
			Key key;
			std::unique_ptr<CacheElem> elem;
			ByteSize cost;
		};

		static void log(const char* text) { Log::log(2, "CT.Pipeline.LRUCacheDecoratorBlock", text, "", -1); }

		/// Runs the filter into a set the cache will own and hands the caller a set sharing its images.
		Status filter(const ImageMath::ExprBase* expression, DataList& in, DataList& out, std::unique_ptr<SharedImageSet>& result)
		{
			if (out.size() == 0)
			{
				std::unique_ptr<SharedImageSet> range = this->createRangeSis();
				if (!range)
					return Status::InvalidInput;
				DataList target(std::vector<Data*>{range.get()});
				const Status status = expression ? this->apply(*expression, *in.getImage(), *range, nullptr) : Base::runBlock(in, target);
				if (status != Status::Success)
					return status;
				out.add(range->clone(SharedImageSet::ShareImages).release());
				result = std::move(range);
				return Status::Success;
			}
			// A set of the caller's: the cache keeps a copy of the result.
			if (out.size() != 1 || !out.getImage())
				return Status::InvalidInput;
			const Status status = expression ? this->apply(*expression, *in.getImage(), *out.getImage(), nullptr) : Base::runBlock(in, out);
			if (status != Status::Success)
				return status;
			result = out.getImage()->clone();
			return Status::Success;
		}

		void evict()
		{
			while (m_total > m_capacity && !m_list.empty())
			{
				Node& last = m_list.back();
				if (!signalEvicted.isBlocked())
					signalEvicted.emitSignal(last.key);
				m_index.erase(last.key);
				m_total -= last.cost;
				m_list.pop_back();
			}
		}

		std::list<Node> m_list;
		std::unordered_map<Key, typename std::list<Node>::iterator> m_index;
		ByteSize m_capacity = ByteSize(5);
		ByteSize m_total = ByteSize(0);
		uint64_t m_kernelVersion = 0;
		std::vector<float> m_kernelTaps;
	};
}
