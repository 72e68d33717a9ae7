#pragma once

#include <string>
#include <vector>

namespace Ostrelan
{
	class SharedImage;
	class SharedImageSet;

	/// A debug sink for intermediate images. It records the calls (name and number of frames); it keeps
	/// no pixels and no pointers, so the logged images may go away at once. Thread-safe.
	class DataLogger
	{
	public:
		struct Entry
		{
			std::string name;
			int frames = 0;
		};

		static void addImage(const SharedImageSet* set, const std::string& name);
		static void addImage(const SharedImage* image, const std::string& name);
		static void addImage(const SharedImageSet& set, const std::string& name) { addImage(&set, name); }

		/// The calls recorded so far, oldest first (at most the last 1000).
		static std::vector<Entry> entries();
		static void clear();
	};
}
