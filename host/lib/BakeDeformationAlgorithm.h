#pragma once

#include "host/core/Parameter.h"
#include "host/lib/Algorithm.h"
#include "host/lib/ImageDescriptorWorld.h"

#include <memory>

namespace Ostrelan
{
	class SharedImage;
	class SharedImageSet;

	/// Resamples every frame of a set through the deformation attached to it, so that the result shows the
	/// deformation's effect without needing it any more.
	///
	/// Convention (the projector's for deformations on the projection side): output pixel q takes the input
	/// at world position q + u(q), u the frame's deformation, bilinearly interpolated (nearest neighbour with
	/// "nearest"). A sample position outside the frame takes the nearest edge value (clamp to edge). The
	/// output frame has the input frame's grid: size, spacing, placement and pixel type (integer frames are
	/// rounded half away from zero and saturated); the size is never adjusted. A frame without deformation
	/// is copied. The resampling runs on the CPU through OpenCV's remap, whose bilinear weights are fixed
	/// point in steps of 1/32 pixel; the sample positions come from `Deformation::displacement` at every
	/// output pixel's world position.
	///
	/// `compute` bakes every frame into one new set, frames in order, handed over by `takeOutput`; status 0.
	/// Status 2 (no output, an error logged) for a missing set or a volume frame, 1 for a frame without
	/// readable pixels. The input frames are never changed. A progress, when set, gets one step per frame
	/// and is asked for Cancel after each: a cancelled run ends with status 3, no output and the masks
	/// untouched.
	///
	/// The per-frame form (`outputDescriptor`, `bakeFrame`) does the same for one frame and also gives the
	/// mask of the output: 1 where the sample position fell inside the input frame, 0 where the edge value
	/// stood in for it.
	class BakeDeformationAlgorithm : public Algorithm
	{
	public:
		/// Works on `input` (borrowed). When `masks` (borrowed) is given, `compute` replaces its frames by the
		/// masks of the baked frames (see `bakeFrame`), in frame order.
		explicit BakeDeformationAlgorithm(SharedImageSet& input, SharedImageSet* masks = nullptr);
		~BakeDeformationAlgorithm() override;

		void compute() override;
		/// The baked set (once; empty afterwards or after a failure).
		OwningDataList takeOutput() override;

		/// The grid of the baked frame i: that of input frame i. An index outside the set gives an empty
		/// descriptor.
		ImageDescriptorWorld outputDescriptor(int frame) const;

		/// One baked frame with its mask (unsigned 8-bit, one channel, the same grid).
		struct BakedFrame
		{
			std::unique_ptr<SharedImage> image;
			std::unique_ptr<SharedImage> mask;
		};
		/// Bakes frame i; both null (an error logged) for an index outside the set, a volume or a frame
		/// without readable pixels.
		BakedFrame bakeFrame(int frame) const;

		/// Nearest-neighbour sampling instead of bilinear.
		Parameter<bool> p_nearest{"nearest", false, this};

	private:
		SharedImageSet* m_input;
		SharedImageSet* m_masks;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
