#pragma once

#include "host/lib/ImageDescriptor.h"

#include <mutex>
#include <vector>

namespace Ostrelan
{
	class Progress;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// Base of the readers that bring an acquisition's frames into a projection set one by one, so that a
	/// pre-processing running beside the loading can start on a frame as soon as it is in the set.
	///
	/// It holds the target set (borrowed), the candidate frame formats in the order added with the index of
	/// the chosen one (−1 for none), the progress on which loading reports (borrowed, may be null), a mutex
	/// locked around each insertion into the target (borrowed, may be null) and the valid-frame mask
	/// (empty: every source frame is valid; otherwise frame i is loaded only when i is below the mask's
	/// length and bit i is set).
	class ProjectionLoader
	{
	public:
		explicit ProjectionLoader(SharedImageSet& target);
		virtual ~ProjectionLoader();
		ProjectionLoader(const ProjectionLoader&) = delete;
		ProjectionLoader& operator=(const ProjectionLoader&) = delete;

		/// Reads the source frames 0, s, 2s, … with s = frameSkip + 1 into the target.
		virtual void load(int frameSkip) = 0;

		/// Appends a candidate format.
		void addFormat(const ImageDescriptor& descriptor);
		/// Replaces every candidate by this one; the chosen index keeps its value.
		void setFormat(const ImageDescriptor& descriptor);
		/// The chosen candidate; a default (empty) descriptor when none is chosen or the index names no
		/// candidate (after `setFormat` replaced a longer list).
		ImageDescriptor format() const;
		/// Index of the chosen candidate, −1 for none.
		int formatIndex() const { return m_formatIndex; }
		/// The candidates in the order added.
		const std::vector<ImageDescriptor>& formats() const { return m_formats; }

		void setValidFrames(const std::vector<bool>& valid) { m_validFrames = valid; }
		/// Whether a valid-frame mask is set.
		bool hasValidFrames() const { return !m_validFrames.empty(); }
		/// The source frame of each frame appended to the target by this reader, in the order appended.
		const std::vector<int>& loadedFrames() const { return m_loadedFrames; }
		void setMutex(std::mutex* mutex) { m_mutex = mutex; }
		void setProgress(Progress* progress) { m_progress = progress; }

	protected:
		/// Whether source frame i may be loaded under the valid-frame mask.
		bool isValidFrame(int i) const;
		/// Number of set bits of the mask.
		int validFrameCount() const;
		/// Holds the mutex (when one is set) while a frame is appended to a target.
		std::unique_lock<std::mutex> lockForAppend() const;
		/// Notes that source frame i was just appended.
		void noteLoaded(int i) { m_loadedFrames.push_back(i); }

		SharedImageSet& m_target;
		std::vector<ImageDescriptor> m_formats;
		int m_formatIndex = -1;
		Progress* m_progress = nullptr;
		std::mutex* m_mutex = nullptr;
		std::vector<bool> m_validFrames;
		std::vector<int> m_loadedFrames;
	};
}
