#pragma once

namespace Ostrelan
{
	class SharedImage;
}

namespace Ostrelan::CT
{
	/// Writes 1 into the mask image where the source image lies below the threshold and 0 elsewhere (NaN
	/// counts as not below), comparing original values. The instance is chosen by the source's pixel type
	/// (half float reads as float); a source of any other pixel type, or a mask that cannot be written, is
	/// reported in the log and false is returned, so that a stale mask is never taken for a new one.
	bool writeThresholdMask(SharedImage& source, float threshold, SharedImage& mask);
}
