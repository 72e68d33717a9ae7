/*
 * Supplies a precondition check on a step's input and output sets, and two measures in original
 * units: a set's full scale and a float image's mean.
 */
#include "ct/processing/preprocessing/PreProcessingUtils.h"

#include "host/core/Log.h"
#include "host/lib/GlUtils.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <cstdint>
#include <limits>

namespace Ostrelan::CT::PreProcessing
{
	double fullScaleValue(const SharedImageSet& set)
	{
		const SharedImage* reference = set.get(-1);
		if (!reference)
			return std::numeric_limits<double>::quiet_NaN();
		const ImageDescriptor& d = reference->descriptor();
		// Two conversions in order: normalized 1.0 to a stored value, then that to original units.
		return d.storageToOriginal(GlUtils::normalizedToStorage(d, 1.0));
	}

	double floatImageMean(const TypedImage<float>& image)
	{
		const int64_t n = int64_t(image.size());
		const float* values = image.pointer();
		// The reduction gives each thread its own sum and count, so the additions do not race.
		double sum = 0.0;
		int64_t count = 0;
#pragma omp parallel for schedule(static) reduction(+ : sum, count)
		for (int64_t i = 0; i < n; ++i)
		{
			sum += image.storageToOriginal(double(values[i]));
			++count;
		}
		return count > 0 ? sum / double(count) : 0.0;
	}

	bool checkSets(const SharedImageSet* input, const SharedImageSet* output, const char* step)
	{
		if (!input || !output || input->empty())
		{
			LOG_ERROR(kLogCategory, step << ": an input set with frames and an output set are needed.");
			return false;
		}
		// Surplus output frames pass: 5 for 3 inputs is accepted, 3 for 5 is refused.
		if (output->size() < input->size())
		{
			LOG_ERROR(kLogCategory, step << ": the output set holds " << output->size() << " frames for " << input->size() << " input frames.");
			return false;
		}
		return true;
	}
}
