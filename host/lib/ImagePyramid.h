#pragma once

#include <Eigen/Dense>

#include <cstdint>
#include <memory>
#include <vector>

namespace Ostrelan
{
	class SharedImage;

	/// Successively halved copies of an image. Level 0 is the image itself (borrowed); level j + 1 reduces
	/// the 2 × 2 blocks (volumes: 2 × 2 × 2) of level j, ⌈n/2⌉ pixels per axis of n, a partial block at the end
	/// of an odd axis being the mean of the pixels it holds (the same as repeating the edge pixel). The
	/// spacing of a level is chosen so that its extent (pixels × spacing) equals the image's, and it keeps the
	/// image's matrix. Levels ≥ 1 are owned by the pyramid; they live on the CPU and get a GPU copy whenever
	/// one is asked for.
	class ImagePyramid
	{
	public:
		/// maximum: a block reduces to its largest value instead of its mean (for label or weight maps whose
		/// thin structures must not fade).
		/// integerLevels: integer images keep their pixel type in the levels (off: the levels are float, so no
		/// rounding creeps in from level to level). carryMask: a level gets the image's mask resized to its
		/// grid (`Mask::resizedMask`), so a box drawn on the image covers the same area on every level.
		ImagePyramid(SharedImage& image, bool maximum, bool integerLevels, bool carryMask);
		~ImagePyramid();

		ImagePyramid(const ImagePyramid&) = delete;
		ImagePyramid& operator=(const ImagePyramid&) = delete;

		/// Builds levels 1 … n − 1 anew from the image (n ≤ 1: only level 0 stays).
		void createLevels(int n);
		/// Recomputes levels j + 1 … from level j (pixels and, with carryMask, masks). False for a level
		/// outside the pyramid.
		bool propagateDown(int j);

		int numLevels() const { return 1 + int(m_levels.size()); }
		/// Level j (0: the image); null outside the pyramid.
		SharedImage* level(int j) const;
		/// A handle on level j that does not own it (the pyramid keeps ownership; the handle must not outlive
		/// the pyramid). Null outside the pyramid.
		std::shared_ptr<SharedImage> levelHandle(int j) const;

		SharedImage& image() const { return m_image; }
		bool carryMask() const { return m_carryMask; }

		/// Levels downsampled by every pyramid of the process so far: owners check with it that they do
		/// not compute the same levels twice (each level of a long scan's frames is real work).
		static std::uint64_t levelsComputed();

		/// Whether createLevels and propagateDown upload each new level to the GPU right away. Owners that
		/// upload on first use (or never draw the levels on the GPU) switch it off.
		bool uploadLevels = true;

	private:
		std::unique_ptr<SharedImage> downsample(const SharedImage& from) const;

		SharedImage& m_image;
		bool m_maximum;
		bool m_integerLevels;
		bool m_carryMask;
		std::vector<std::unique_ptr<SharedImage>> m_levels;
	};
}
