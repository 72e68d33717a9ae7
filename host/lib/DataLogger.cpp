/*
 * Records logged images as name and frame count in one process-wide queue. Both pointer forms of
 * addImage() go through record(), and the queue is only touched with the mutex held.
 */
#include "host/lib/DataLogger.h"

#include "host/lib/SharedImageSet.h"

#include <deque>
#include <mutex>

namespace Ostrelan
{
	namespace
	{
		constexpr size_t kMaxEntries = 1000;

		// Function-local statics are built on first use, so logging also works during the start-up
		// of other static objects.
		std::mutex& loggerMutex()
		{
			static std::mutex m;
			return m;
		}

		std::deque<DataLogger::Entry>& loggerEntries()
		{
			static std::deque<DataLogger::Entry> e;
			return e;
		}

		void record(const std::string& name, int frames)
		{
			std::lock_guard<std::mutex> lock(loggerMutex());
			auto& e = loggerEntries();
			e.push_back({name, frames});
			// The 1001st entry pushes out the oldest one.
			while (e.size() > kMaxEntries)
				e.pop_front();
		}
	}

	// A null set is still logged, with 0 frames.
	void DataLogger::addImage(const SharedImageSet* set, const std::string& name)
	{
		record(name, set ? set->size() : 0);
	}

	void DataLogger::addImage(const SharedImage* image, const std::string& name)
	{
		record(name, image ? 1 : 0);
	}

	std::vector<DataLogger::Entry> DataLogger::entries()
	{
		// The copy is made under the lock, so the caller can walk it while others log.
		std::lock_guard<std::mutex> lock(loggerMutex());
		return std::vector<Entry>(loggerEntries().begin(), loggerEntries().end());
	}

	void DataLogger::clear()
	{
		std::lock_guard<std::mutex> lock(loggerMutex());
		loggerEntries().clear();
	}
}
