#pragma once

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::CT::PreProcessing
{
	/// Removes a slow drift of the detector gain: the mean of every selected frame is measured, a robust line
	/// (RANSAC, points closer than inlierThreshold count) is fitted to the means over the frame positions
	/// 0 … n − 1, and frame k is scaled by fitted((n − 1) / 2) / fitted(k).
	///
	/// The frames measured and scaled are those of the flat-field-corrected set: the input when inPlace (the
	/// input is then the output), else the output, so working in place or on a copy gives the same frames.
	/// Returns false, before any frame is scaled, when a frame mean cannot be taken or the fitted mean at a
	/// frame position is not positive and finite (error logged), and when the engine refuses a scaling.
	bool applyGainCorrection(SharedImageSet* input, SharedImageSet* output, bool inPlace, double inlierThreshold);
}
