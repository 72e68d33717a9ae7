#pragma once

#include "ct/io/ProjectionLoader.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Ostrelan::CT
{
	/// Reads a folder of headerless frames, one 2-D image per file, recognised by their size alone. The
	/// frame files are the folder's files whose name ends in ".img", ".raw" or ".RAW" or contains "raw."
	/// followed by four digits; they are loaded in byte-wise order of their paths. The first file decides
	/// the format: the first candidate whose byte size equals its size. Pixels are taken as the file holds
	/// them (x + y·width, the file's byte order).
	///
	/// Candidates (unsigned 16-bit, one channel, one slice), in this order: 992 × 672, 496 × 336,
	/// 992 × 666, 1009 × 682, 504 × 341, 1480 × 60, 1512 × 60, 58 × 1504, 184 × 686, 1516 × 1516.
	class ProjectionRawFileLoader : public ProjectionLoader
	{
	public:
		explicit ProjectionRawFileLoader(SharedImageSet& target);
		~ProjectionRawFileLoader() override;

		/// Reads every (frameSkip + 1)-th file of the list, starting with the first, that the valid-frame
		/// mask allows and whose size is the format's; each frame is appended under the mutex, then the
		/// progress task's step becomes the target's frame count. A cancel stops after the frame at hand.
		void load(int frameSkip) override;
		/// Lists the frame files, chooses the format and returns the number of files to load. 0, with an
		/// error naming the reason, when the folder does not exist, holds no frame files, its first file's
		/// size fits no candidate, or its files have the sizes of more than one candidate (one set never
		/// mixes frame sizes). Files of a size that fits no candidate are skipped when loading.
		virtual int scanDirectory(const std::string& directory);

		/// The listed frame files (full paths, sorted).
		const std::vector<std::string>& files() const { return m_files; }

	protected:
		/// The folder's files whose name the pattern finds, sorted byte-wise; false when listing failed.
		static bool listFrameFiles(const std::string& directory, const std::string& pattern,
								   std::vector<std::string>& files);
		/// The scan of `scanDirectory` without its messages: the count, or 0 with the reason.
		int scanRawFrames(const std::string& directory, std::string& reason);
		/// "W x H pixels (N files), ..." for a refusal of a folder that mixes frame sizes.
		static std::string describeSizes(const std::vector<std::pair<std::pair<int, int>, int>>& sizes);
		/// The first candidate of that byte size; −1 for none.
		int formatOfSize(uint64_t size) const;
		/// Steps of a loading task over the file list.
		int stepCount(int frameSkip) const;

		std::vector<std::string> m_files;
	};
}
