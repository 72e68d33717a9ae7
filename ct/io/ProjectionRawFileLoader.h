#pragma once

#include "ct/io/ProjectionLoader.h"

#include <string>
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
		/// Lists the frame files, chooses the format and returns the number of files to load (0 when
		/// nothing can be loaded, with an error when the first file's size fits no candidate).
		virtual int scanDirectory(const std::string& directory);

		/// The listed frame files (full paths, sorted).
		const std::vector<std::string>& files() const { return m_files; }

	protected:
		/// The folder's files whose name the pattern finds, sorted byte-wise; false when listing failed.
		static bool listFrameFiles(const std::string& directory, const std::string& pattern,
								   std::vector<std::string>& files);
		/// Steps of a loading task over the file list.
		int stepCount(int frameSkip) const;

		std::vector<std::string> m_files;
	};
}
