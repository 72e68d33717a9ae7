#include "host/lib/HistogramDataComponent.h"

#include "host/core/Log.h"
#include "host/lib/DataComponentFactory.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <limits>

namespace Ostrelan
{
	namespace
	{
		const char* const kHistogramDataComponentCategory = "HistogramDataComponent";

		std::pair<double, double> noRange()
		{
			const double nan = std::numeric_limits<double>::quiet_NaN();
			return {nan, nan};
		}

		// Known to the factory from the moment the layer is loaded, so that a set saved with its component
		// reads back without a warning (the cache itself is not saved; it fills again on use).
		const bool g_registeredHistogramDataComponent = DataComponentFactory::get().registerComponent(
			"HistogramDataComponent", [] { return std::make_unique<HistogramDataComponent>(); });
	}

	HistogramDataComponent::HistogramDataComponent() = default;

	HistogramDataComponent::HistogramDataComponent(const HistogramDataComponent& other)
		: DataComponent<HistogramDataComponent>(other)
		, DataComponentWithParentInterface(other)
		, SignalReceiver(other)
	{
	}

	HistogramDataComponent& HistogramDataComponent::operator=(const HistogramDataComponent& other)
	{
		if (this != &other)
		{
			DataComponent<HistogramDataComponent>::operator=(other);
			clearCache();
		}
		return *this;
	}

	HistogramDataComponent::~HistogramDataComponent()
	{
		// Before the entries go: a slot running on another thread must not find a half-destroyed cache.
		disconnectAll();
	}

	HistogramDataComponent& HistogramDataComponent::of(SharedImageSet& set)
	{
		return *set.components().getOrCreate<HistogramDataComponent>();
	}

	std::pair<double, double> HistogramDataComponent::minmaxOriginal(int frame)
	{
		const auto* set = dynamic_cast<const SharedImageSet*>(parentData());
		const std::shared_ptr<SharedImage> image = set ? set->getShared(frame) : nullptr;
		if (!image)
		{
			LOG_ERROR(kHistogramDataComponentCategory, "No value range for frame " << frame << ": the set has no such frame.");
			return noRange();
		}
		uint64_t generation = 0;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			Entry& e = entryFor(image);
			if (e.valid)
				return e.range;
			generation = e.generation;
		}

		// Computed outside the lock: reading the pixels may download them, and announcements from other
		// threads must not wait for that.
		const std::shared_ptr<MemImage> mem = image->sharedMem();
		if (!mem)
		{
			LOG_ERROR(kHistogramDataComponentCategory, "No value range for frame " << frame << ": its pixels cannot be read.");
			return noRange();
		}
		double lo = 0.0, hi = 0.0;
		mem->getRangeDouble(lo, hi);
		lo = mem->storageToOriginal(lo);
		hi = mem->storageToOriginal(hi);
		// A negative scale turns the order of the values round.
		const std::pair<double, double> range = lo <= hi ? std::make_pair(lo, hi) : std::make_pair(hi, lo);

		std::lock_guard<std::mutex> lock(m_mutex);
		Entry& e = entryFor(image);
		if (e.generation == generation)
		{
			e.range = range;
			e.valid = true;
		}
		return range;
	}

	HistogramDataComponent::Entry& HistogramDataComponent::entryFor(const std::shared_ptr<SharedImage>& image)
	{
		auto it = m_entries.find(image.get());
		// An entry of an image that is gone belongs to an earlier image at the same address.
		if (it != m_entries.end() && it->second.image.lock() != image)
		{
			it->second.pixels->disconnect();
			it->second.properties->disconnect();
			m_entries.erase(it);
			it = m_entries.end();
		}
		if (it != m_entries.end())
			return it->second;
		Entry& e = m_entries[image.get()];
		e.image = image;
		const SharedImage* key = image.get();
		e.pixels = image->signalImageChanged.connect(this, [this, key](SharedImage*) { invalidate(key); });
		e.properties = image->signalPropertiesChanged.connect(this, [this, key](SharedImage*) { invalidate(key); });
		return e;
	}

	void HistogramDataComponent::invalidate(const SharedImage* image)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		auto it = m_entries.find(image);
		if (it == m_entries.end())
			return;
		it->second.valid = false;
		++it->second.generation;
	}

	void HistogramDataComponent::clearCache()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		for (auto& [image, e] : m_entries)
		{
			e.pixels->disconnect();
			e.properties->disconnect();
		}
		m_entries.clear();
	}
}
