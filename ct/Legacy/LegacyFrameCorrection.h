#pragma once

#include <cstdint>
#include <vector>

namespace Ostrelan
{
	class Mask;
	class MemImage;
	template <typename T>
	class TypedImage;
}

namespace Ostrelan::CT
{
	/// The per-pixel work of the legacy pre-processing on raw 16-bit detector frames: correction and
	/// conversion of one frame, the global gain of each gain map, and the closing of masked gaps. The
	/// routines are reentrant; calls for different frames may run at the same time, sharing calibration
	/// inputs that nobody changes meanwhile.
	///
	/// Pixel order of every frame, map and mask is x + y · width.
	class LegacyFrameCorrection
	{
	public:
		/// Everything `correctFrame` reads besides the frame. Pointers are borrowed and may be null
		/// (absent); maps and masks must have the frame's width and height.
		struct Inputs
		{
			/// false: statistics only, the frame is not changed.
			bool write = true;
			/// The image set's own mask of this frame: a pixel is valid only where it reports non-zero.
			const Mask* frameMask = nullptr;
			/// Non-zero marks a defective pixel.
			const TypedImage<uint8_t>* defectMask = nullptr;
			const TypedImage<float>* offsetMap = nullptr;
			/// One map per calibration level, in ascending order of `globalGains`.
			std::vector<const TypedImage<float>*> gainMaps;
			/// Mean of each gain map over the non-defective pixels, same order.
			std::vector<double> globalGains;
			/// Detector bit depth; 0 or less when unknown.
			int inputDepth = -1;
			/// true: keep (scaled) intensities; false: logarithmic line integrals.
			bool intensityMode = false;
			bool scaleIntensities = true;
			double scaleFactor = 1.0;
			double intensityShift = 0.0;
			double airValue = 0.0;
			/// Polynomial c0 + c1·u + … applied to the logarithmic result u in [0, 1]; empty: none.
			std::vector<double> waterPreCorrection;
			/// Statistics only over the pixels of the box [x0, x1) × [y0, y1) when x1 > x0 (the part of a
			/// frame that is kept after cropping); the whole frame otherwise.
			int statsX0 = 0, statsY0 = 0, statsX1 = 0, statsY1 = 0;
		};

		/// Minimum and maximum corrected value over the valid pixels (1e10 and −1e10 when there is none).
		struct Range
		{
			double min = 1e10;
			double max = -1e10;
		};

		/// Corrects and (when writing) converts the frame in place. The converted values are collected
		/// first and written back only when the whole frame succeeded, so a failing frame keeps its raw
		/// values. Throws std::runtime_error "Gain is zero" for a degenerate pair of gain levels at a
		/// pixel, and std::invalid_argument when a map or mask does not have the frame's size or the gain
		/// lists do not match; the frame is then unchanged.
		static Range correctFrame(TypedImage<uint16_t>& frame, const Inputs& inputs);

		/// Valid maximum for a detector bit depth: 2^depth − 1 for 1 … 16, else 65535.
		static uint16_t validMaximum(int inputDepth);

		/// Mean of each gain map over the pixels where the defect mask (optional) is 0, and the maps
		/// rearranged into ascending order of that mean. Nothing happens for an empty list. False, with
		/// nothing changed, when the maps or the mask differ in size.
		static bool computeGlobalGains(std::vector<TypedImage<float>*>& gainMaps, const TypedImage<uint8_t>* defectMask,
			std::vector<double>& globalGains);

		/// Fills the masked pixels (mask non-zero) of an unsigned 16-bit image with the truncated mean of
		/// their unmasked 4-neighbours, sweep by sweep, so a masked block closes from its border inward.
		/// Stops when everything is filled or a sweep fills nothing (no pixel can be reached). Returns the
		/// number of pixels filled; 0 and no change for a null mask, another pixel type or a mask of
		/// another size.
		static int fillGaps(MemImage* image, const TypedImage<uint8_t>* mask);
	};
}
