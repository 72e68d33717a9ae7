/*
 * Turns intensities into line integrals and sets the shift and scale that give the stored numbers
 * their meaning. The range step can first supply the minimum and air values. The log conversion
 * then writes values scaled to the output's full range and returns the largest line integral,
 * which the log value mapping needs to undo that scaling. Without a logarithm, the linear mapping
 * is used alone and leaves the stored pixels as they are.
 */
#include "ct/processing/preprocessing/LogConversion.h"

#include "ct/processing/preprocessing/PreProcessingExpressions.h"
#include "ct/processing/preprocessing/PreProcessingUtils.h"

#include "ct/data/ConeBeamMetadata.h"

#include "host/core/Log.h"
#include "host/core/LoggingTimer.h"
#include "host/lib/HistogramDataComponent.h"

#include <cfloat>
#include <cmath>

namespace Ostrelan::CT::PreProcessing
{
	namespace
	{
		/// The smallest intensity that takes a logarithm: the smallest normal float for floating-point frames,
		/// one stored step for integer ones.
		double logFloor(PixelType type)
		{
			// The comparison relies on the order of the enumeration, with floating-point types
			// from Float onwards and integer types before it.
			return int(type) >= int(PixelType::Float) ? double(FLT_MIN) : 1.0;
		}

		bool setValueMapping(SharedImageSet& output, double shift, double scale)
		{
			// Checked before the loop, so a refused mapping leaves no frame half set.
			if (!std::isfinite(shift) || !std::isfinite(scale) || scale == 0.0)
			{
				LOG_ERROR(kLogCategory, "Cannot set the value mapping shift " << shift << ", scale " << scale << " on the output frames.");
				return false;
			}
			for (const std::shared_ptr<SharedImage>& frame : output.selectedImages())
			{
				frame->setShift(shift);
				frame->setScale(scale);
			}
			return true;
		}
	}

	bool applyImageRange(SharedImageSet& input, double& minVal, double& airVal)
	{
		HistogramDataComponent& histogram = HistogramDataComponent::of(input);
		// The bounds start inverted, so the first ordinary value replaces them, and a set without
		// frames still fails the lo <= hi test below.
		double lo = DBL_MAX, hi = -DBL_MAX;
		int loFrame = 0, hiFrame = 0;
		for (int i = 0; i < input.size(); ++i)
		{
			const auto [frameMin, frameMax] = histogram.minmaxOriginal(i);
			if (frameMin < lo)
			{
				lo = frameMin;
				loFrame = i;
			}
			if (frameMax > hi)
			{
				hi = frameMax;
				hiFrame = i;
			}
		}
		if (!(lo <= hi))
		{
			LOG_ERROR(kLogCategory, "The image range cannot be used for calibration: the input has no frames with values.");
			return false;
		}
		// One line under the category: a console shows each line of a message on its own, and a second line
		// would stand there without saying what it is.
		LOG_INFO(kLogCategory, "Value range of the input projections over all frames: lowest " << lo << " (frame " << loFrame + 1
																							 << "), highest " << hi << " (frame " << hiFrame + 1
																							 << "); used as the minimum and the air value of the conversion");
		// The caller's values are replaced only here, after the range has been accepted.
		minVal = lo;
		airVal = hi;
		return true;
	}

	std::optional<double> applyLogConversion(SharedImageSet* input, SharedImageSet* output, double offset)
	{
		LoggingTimer timer("applyLogConversion()", kTimerCategory, true, 1, true);
		if (!checkSets(input, output, "applyLogConversion()"))
			return std::nullopt;
		const double u = fullScaleValue(*output);
		const double g = logFloor(input->get(-1)->descriptor().pixelType);
		// A NaN offset fails the comparison and gives h = g, so lambda alone could look valid; the
		// separate isfinite test on the offset catches it.
		const double h = offset > g ? offset : g;
		// With u = 65535 and h = 1, lambda is about 11.09. An h equal to u would give 0, by which
		// the expression would then divide.
		const double lambda = -std::log(h / u);
		if (!std::isfinite(offset) || !(lambda > 0.0) || !std::isfinite(lambda))
		{
			LOG_ERROR(kLogCategory, "Cannot convert to line integrals: the lower bound " << h << " (offset " << offset
									<< ") must lie below the full-scale value " << u << ", giving a largest logarithmic value of " << lambda
									<< ".");
			return std::nullopt;
		}
		LOG_INFO(kLogCategory, "Max logaritmic value: " << lambda);
		// Intensity u is stored as 0 and intensities at or below h as u, so the line integrals
		// from 0 to lambda fill the whole range up to u.
		if (!evaluateInto(*output, logConversionExpr(ProjectionSetLeaf(input), u, offset, h, lambda)))
			return std::nullopt;
		return lambda;
	}

	bool applyLogValueMapping(SharedImageSet& output, double lambda)
	{
		const double u = fullScaleValue(output);
		// The scale is the factor the conversion applied, about 5909 for u = 65535 and lambda =
		// 11.09. Lambda must come from the conversion of these same frames, or original values
		// would no longer be line integrals.
		if (!setValueMapping(output, 0.0, u / lambda))
			return false;
		// The metadata component is optional; without it the mapping still succeeds.
		if (auto* metadata = output.components().get<ConeBeamMetadata>())
			metadata->setI0(0.0);
		return true;
	}

	bool applyLinearValueMapping(SharedImageSet& output, double offset, double minVal, double airVal)
	{
		// Equal bounds make the scale infinite, which setValueMapping refuses. With minVal 100 and
		// airVal 1100 the scale is 0.001.
		return setValueMapping(output, -offset, 1.0 / (airVal - minVal));
	}
}
