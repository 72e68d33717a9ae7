#pragma once

#include "host/core/Parameter.h"
#include "host/lib/Algorithm.h"

namespace Ostrelan
{
	class SharedImageSet;

	/// Fills pixels of every frame from their surroundings, in place (Navier-Stokes based inpainting).
	///
	/// Which pixels: those whose mask value is 0 are filled from those whose mask value is not 0. The mask of
	/// frame k is frame k of the mask set when one is given (channel 0, original values; the set's single
	/// frame serves all frames), else the frame's own mask (evaluated on the CPU). Pixels that are not filled
	/// keep their stored values bit for bit; filled pixels of integer frames are rounded half away from zero
	/// and saturated to the pixel type. Every channel of slice 0 is filled on its own (frames of one slice).
	///
	/// The inpainting treats the frame's edge as known pixels of value 0: a region to fill that touches the
	/// edge is pulled towards 0 there (the smoothing passes, which read only pixels of the frame, work against
	/// it). On its own the inpainting is not exact on smooth ramps (3 % off inside a disc of radius 6 in a
	/// test); the passes relax the fill towards the harmonic one (0.55 % after 15 passes).
	///
	/// Settings, in this order:
	/// - "radius" (int, 3): the neighbourhood radius in pixels around a filled pixel that the inpainting
	///   draws on;
	/// - "smoothingPasses" (int, 0): after the inpainting, this many passes of a 3 × 3 mean over the filled
	///   pixels only (each pass reads the previous one's values; known pixels are read, never written), which
	///   smooths large filled regions;
	/// - "invertMask" (bool, false): fill the pixels whose mask value is not 0 from those whose value is 0.
	///
	/// Status 0 on success (also for frames with nothing to fill). Status 2 (nothing changed, an error
	/// logged) without a set, for a mask set whose frame count or frame sizes do not fit, for a negative
	/// radius or pass count, or for volumes. Status 1 for a frame without a readable copy, without any mask,
	/// or without any known pixel; the other frames are still filled.
	class ImageInpaintingAlgorithm : public Algorithm
	{
	public:
		/// Works on the frames of `images` in place; `masks` (optional) gives the masks. Both borrowed.
		explicit ImageInpaintingAlgorithm(SharedImageSet* images, SharedImageSet* masks = nullptr);
		~ImageInpaintingAlgorithm() override;

		void compute() override;

		Parameter<int> p_radius{"radius", 3, this};
		Parameter<int> p_smoothingPasses{"smoothingPasses", 0, this};
		Parameter<bool> p_invertMask{"invertMask", false, this};

	private:
		SharedImageSet* m_images;
		SharedImageSet* m_masks;
	};
}
