#pragma once

namespace Ostrelan
{
	class SharedImageSet;
	template <typename T>
	class TypedImage;
}

namespace Ostrelan::CT::PreProcessing
{
	/// Category of every message of the pre-processing steps.
	inline constexpr const char* kLogCategory = "CT.ProjectionPreProcessing.Algorithm";
	/// Category of the steps' timers.
	inline constexpr const char* kTimerCategory = "ProjectionPreprocessingAlgorithm";

	/// The full-scale value u of a set: the largest value of its pixel type in original units, read from the
	/// descriptor of the set's reference image (index −1). NaN for an empty set.
	double fullScaleValue(const SharedImageSet& set);

	/// The mean of all stored values of a float image in original units, summed in parallel in double; 0 for
	/// an image without values.
	double floatImageMean(const TypedImage<float>& image);

	/// True when both sets exist and the output holds a frame for every frame of the input; otherwise logs
	/// an error naming the step and returns false.
	bool checkSets(const SharedImageSet* input, const SharedImageSet* output, const char* step);
}
