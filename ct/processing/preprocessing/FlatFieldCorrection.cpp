/*
 * Corrects raw frames in one or two per-pixel passes. With both calibration images, the first pass
 * writes dark- and flat-corrected values to the output, and a second pass stretches them there if
 * the bounds require it; without them, the stretch alone runs from input to output. Bounds, image
 * sizes and the flat field's mean are checked before the first evaluation, because they end up as
 * divisors or scale factors in the expressions.
 */
#include "ct/processing/preprocessing/FlatFieldCorrection.h"

#include "ct/processing/preprocessing/PreProcessingExpressions.h"
#include "ct/processing/preprocessing/PreProcessingUtils.h"

#include "host/core/Log.h"
#include "host/core/LoggingTimer.h"
#include "host/gl/GlReduction.h"
#include "host/lib/GlImage.h"
#include "host/lib/GlUtils.h"
#include "host/lib/TypedImage.h"

#include <cmath>
#include <optional>

namespace Ostrelan::CT::PreProcessing
{
	namespace
	{
		bool validBounds(double minVal, double airVal)
		{
			// NaN fails the first comparison, while an infinite air value would pass it and needs
			// the isfinite test. Zero is excluded separately because a negative minimum would let
			// it through, and applyDarkFlat divides by airVal.
			if (airVal > minVal && airVal != 0.0 && std::isfinite(minVal) && std::isfinite(airVal))
				return true;
			LOG_ERROR(kLogCategory, "Cannot apply the flat-field correction: the air value " << airVal
									<< " must be finite, non-zero and larger than the minimum value " << minVal << ".");
			return false;
		}

		// Pixel types are not compared, since the expression reads the calibration images as float
		// whatever the type of the frames.
		bool sameSize(const SharedImage& a, const SharedImage& b)
		{
			const ImageDescriptor& da = a.descriptor();
			const ImageDescriptor& db = b.descriptor();
			return da.width == db.width && da.height == db.height && da.slices == db.slices && da.channels == db.channels;
		}

		/// The mean of the flat image in original units: on the GPU when it has a GPU copy, otherwise from its
		/// float memory. Nothing when neither can be had (logged).
		std::optional<double> flatFieldMean(SharedImage& flat)
		{
			// A missing GPU image or an empty reduction result is not an error here: control falls
			// through to the CPU mean below.
			if (flat.hasGl())
			{
				if (const GlImage* gl = flat.gl())
				{
					GL::GlReduction reduction(GL::GlReduction::Mean);
					const std::vector<double> mean = reduction.reduce(*gl);
					if (!mean.empty())
					{
						const ImageDescriptor& d = flat.descriptor();
						// The reduction works on normalised values, so the mean goes back through
						// storage units to original units. Only the first channel's mean is used.
						return d.storageToOriginal(GlUtils::normalizedToStorage(d, mean[0]));
					}
				}
			}
			const std::shared_ptr<MemImage> mem = flat.sharedMem();
			const auto* values = dynamic_cast<const TypedImage<float>*>(mem.get());
			if (!values)
			{
				LOG_ERROR(kLogCategory, "Invalid type for the flat-field image.");
				return std::nullopt;
			}
			return floatImageMean(*values);
		}

		bool applyDarkFlat(SharedImageSet& input, SharedImageSet& output, SharedImage& flat, SharedImage& dark, double airVal)
		{
			const SharedImage* reference = input.get(-1);
			if (!sameSize(flat, *reference) || !sameSize(dark, *reference))
			{
				LOG_ERROR(kLogCategory, "Cannot apply the flat-field correction: the dark- and flat-field images must have the size and "
										"channels of the frames.");
				return false;
			}
			const std::optional<double> mean = flatFieldMean(flat);
			if (!mean)
				return false;
			// The negated comparison also rejects a NaN mean.
			if (!(*mean > 0.0) || !std::isfinite(*mean))
			{
				LOG_ERROR(kLogCategory, "Cannot apply the flat-field correction: the mean of the flat-field image (" << *mean
										<< ") is not positive.");
				return false;
			}
			// With a mean of 40000 and airVal 50000, s is 0.8. A pixel with I − D = 25000 and F −
			// D = 40000 gives r = 20000 and r / q = 0.5, hence 25000 after the multiplication by
			// airVal.
			const double s = *mean / airVal;
			return evaluateInto(output, flatFieldImagesExpr(ProjectionSetLeaf(&input), FloatImageLeaf(&dark), FloatImageLeaf(&flat), s, airVal));
		}
	}

	bool applyValueBounds(double minVal, double airVal, double u, SharedImageSet& source, SharedImageSet& output)
	{
		return evaluateInto(output, flatFieldValuesExpr(ProjectionSetLeaf(&source), minVal, airVal, u));
	}

	bool applyFlatFieldCorrection(SharedImageSet* input, SharedImageSet* output, SharedImage* flat, SharedImage* dark, double minVal,
		double airVal)
	{
		LoggingTimer timer("applyFlatFieldCorrection()", kTimerCategory, true, 1, true);
		// The sets are checked first, because the next line dereferences the output.
		if (!checkSets(input, output, "applyFlatFieldCorrection()") || !validBounds(minVal, airVal))
			return false;
		const double u = fullScaleValue(*output);
		if (!flat || !dark)
		{
			LOG_INFO(kLogCategory, "Using min- and airValue images for flat-field correction.");
			return applyValueBounds(minVal, airVal, u, *input, *output);
		}
		LOG_INFO(kLogCategory, "Using flat- and darkfield images for flat-field correction.");
		if (!applyDarkFlat(*input, *output, *flat, *dark, airVal))
			return false;
		// The source is now the output, which holds the corrected values; reading the input again
		// would discard the dark and flat correction. With minVal 0, airVal 50000 and u 65535, a
		// corrected 25000 becomes half of u.
		if (minVal > 0.0 || u > airVal)
			return applyValueBounds(minVal, airVal, u, *output, *output);
		return true;
	}
}
