#pragma once

#include "host/core/Signal.h"
#include "host/lib/DataComponent.h"
#include "host/lib/DataComponentWithParentInterface.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace Ostrelan
{
	class SharedImage;
	class SharedImageSet;

	/// Set-wide component that answers the value range of each frame of its image set, computed on demand
	/// and cached per frame image. A cached range is dropped as soon as the image announces new pixels or a
	/// new value mapping, so an answer always describes the pixels as they are. The cache is not content:
	/// copies start empty and any two components compare equal.
	class HistogramDataComponent : public DataComponent<HistogramDataComponent>,
								   public DataComponentWithParentInterface,
								   public SignalReceiver
	{
	public:
		HistogramDataComponent();
		HistogramDataComponent(const HistogramDataComponent& other);
		HistogramDataComponent& operator=(const HistogramDataComponent& other);
		~HistogramDataComponent() override;

		std::string id() const override { return "HistogramDataComponent"; }
		bool operator==(const HistogramDataComponent&) const { return true; }

		/// The set's component, created (and added to the set) on first use.
		static HistogramDataComponent& of(SharedImageSet& set);

		/// Smallest and largest value of frame i (−1: the focused frame) in original units, over every pixel
		/// and channel; NaN values are ignored. An image without values gives (0, 0). A frame that does not
		/// exist, or whose pixels cannot be read, gives (NaN, NaN) and an error under
		/// "HistogramDataComponent".
		std::pair<double, double> minmaxOriginal(int frame);

	private:
		struct Entry
		{
			std::weak_ptr<SharedImage> image;
			std::shared_ptr<SignalConnection> pixels;
			std::shared_ptr<SignalConnection> properties;
			/// Counts the announcements, so that a range computed while the image changed is not kept.
			uint64_t generation = 0;
			bool valid = false;
			std::pair<double, double> range;
		};

		/// The entry of the image, made (and connected to its signals) when missing; call with the lock held.
		Entry& entryFor(const std::shared_ptr<SharedImage>& image);
		void invalidate(const SharedImage* image);
		void clearCache();

		std::mutex m_mutex;
		std::map<const SharedImage*, Entry> m_entries;
	};
}
