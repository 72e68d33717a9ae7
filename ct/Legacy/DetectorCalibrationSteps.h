#pragma once

#include "host/core/PixelType.h"

#include <cstddef>
#include <string>
#include <vector>

namespace Ostrelan
{
	class MemImage;
}

/// The named steps of the detector calibration that are worth testing on their own.
namespace Ostrelan::CT::DetectorCalibrationSteps
{
	/// The log category of the detector calibration.
	inline constexpr const char* kCategory = "CT.Calibration.DetectorCalibration";

	/// The file of that name in the folder.
	std::string joined(const std::string& folder, const std::string& name);

	/// Images of fewer pixels are worked on by one thread: starting threads would cost more.
	constexpr size_t kParallelPixels = size_t(1) << 14;

	/// "gainMean_" + the number zero-padded to at least two digits + ".raw".
	std::string gainFileName(int number);

	/// Frame numbers of a switching sequence, −1 when not found.
	struct SwitchingFrames
	{
		int lastDark = -1;
		int on = -1;
		int off = -1;
	};

	/// Scans the frame means: before the X-rays come on, a frame below 1.2 × the smallest mean is a dark
	/// frame; once a dark frame was seen, the first frame above half the largest mean is the on frame;
	/// after it, the first frame below half the largest mean is the off frame. Frames between the last
	/// dark frame and the on frame (rising) are passed over.
	SwitchingFrames findSwitchingFrames(const std::vector<double>& frameMeans);

	/// The typical response of a window: per step, the mean of the middle half of the sorted values
	/// (summed in float in ascending order), the whole profile then divided by its Euclidean norm.
	std::vector<float> referenceProfile(const std::vector<std::vector<float>>& profiles);

	/// The largest | |reference_t| − |q_t| | with q the pixel's profile divided by its norm; terms that are
	/// not a number (a zero norm) are passed over, so such a profile gives 0.
	float temporalDeviation(const std::vector<float>& reference, std::vector<float>& pixelProfile);

	/// True for the pixel types that the frame correction writes back (8-, 16-, 32-bit unsigned, float).
	bool supportsCorrection(PixelType type);

	/// Adds the first n values of the frame (as doubles) to the accumulator, pixels in parallel.
	void accumulate(const MemImage& frame, std::vector<double>& accumulator, size_t n);
}
