#pragma once

#include <optional>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::CT::PreProcessing
{
	/// The range step: the smallest and the largest value over all frames of the input (whatever the
	/// selection, each frame's range from the set's HistogramDataComponent) replace minVal and airVal; on ties
	/// the first frame is named in the message. False, with an error and both values unchanged, for a set
	/// without frames or without a finite range.
	bool applyImageRange(SharedImageSet& input, double& minVal, double& airVal);

	/// Converts the selected output frames into line integrals, read from the same-index input frames:
	/// u · [y ≤ h] + (u / λ) · (1 − [y ≤ h]) · (−log(y / u)), y = I · (u − x) / u + x, with u the output's
	/// full-scale value, x the offset, h = max(x, floor) (floor: the smallest normal float for floating-point
	/// inputs, 1 for integer ones) and λ = −log(h / u), the largest line integral. Returns λ; nothing, with an
	/// error and nothing written, when λ is not positive and finite (h ≥ u) or the offset is not finite, and
	/// when the engine refuses the evaluation.
	std::optional<double> applyLogConversion(SharedImageSet* input, SharedImageSet* output, double offset);

	/// The value mapping after the log conversion: every selected output frame gets shift 0 and scale u / λ,
	/// so that original values are line integrals; the output's cone-beam "i0" becomes 0. False (nothing
	/// changed, error logged) when the scale would not be positive and finite.
	bool applyLogValueMapping(SharedImageSet& output, double lambda);

	/// The value mapping without log conversion: every selected output frame gets shift −offset and scale
	/// 1 / (airVal − minVal). False (nothing changed, error logged) when that scale is not finite.
	bool applyLinearValueMapping(SharedImageSet& output, double offset, double minVal, double airVal);
}
