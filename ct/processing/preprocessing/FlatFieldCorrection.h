#pragma once

namespace Ostrelan
{
	class SharedImage;
	class SharedImageSet;
}

namespace Ostrelan::CT::PreProcessing
{
	/// Turns the raw frames of the input into clamped, normalised intensities in the selected frames of the
	/// output (the input itself when working in place; otherwise frames of the input's pixel type).
	///
	/// With both calibration images (one frame each, float pixels) every pixel is corrected as
	/// J · (I − D) / (F − D), J the mean of F, and clamped to [0, airVal]; when minVal > 0 or the output's
	/// full-scale value u exceeds airVal, the result is then stretched in place from [minVal, airVal] to
	/// [0, u]. Without them every pixel is stretched so from the input directly.
	///
	/// Returns false, with an error and nothing written, when airVal is not larger than minVal or is 0, when
	/// the calibration images do not match the frames or the flat field's mean cannot be taken (a flat image
	/// without GPU copy whose memory is not float: "Invalid type for the flat-field image.") or is not
	/// positive, and when the engine refuses an evaluation.
	bool applyFlatFieldCorrection(SharedImageSet* input, SharedImageSet* output, SharedImage* flat, SharedImage* dark, double minVal,
		double airVal);

	/// The value-bounds pass: u · ([S > minVal and S < airVal] · (S − minVal) / (airVal − minVal) + [S ≥ airVal])
	/// from the source frames into the selected output frames (source and output may be the same set).
	/// False when the engine refused it.
	bool applyValueBounds(double minVal, double airVal, double u, SharedImageSet& source, SharedImageSet& output);
}
