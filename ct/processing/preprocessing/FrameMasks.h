#pragma once

#include <optional>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::CT::PreProcessing
{
	/// Honours the frames' own masks: in every output frame whose input frame carries a mask (all frames,
	/// whatever the selection), the pixels that the mask leaves out are set to the output's full-scale value
	/// (full transmission), or to `fill` when one is given (frames of line integrals take 0). On a copy (inPlace false) a mask that does not depend on pixel values is shared
	/// with the output frame; one that does would not be valid after the correction and is not carried over
	/// (a warning per frame, the output frame keeps no mask). Returns false when a mask image cannot be made
	/// or the engine refuses a frame; the other frames are still processed.
	bool applyMasks(SharedImageSet* input, SharedImageSet* output, bool inPlace, std::optional<double> fill = std::nullopt);
}
