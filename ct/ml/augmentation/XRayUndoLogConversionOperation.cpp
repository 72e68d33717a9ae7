#include "ct/ml/augmentation/XRayUndoLogConversionOperation.h"

#include "host/core/PixelType.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <cmath>
#include <limits>

namespace Ostrelan::CT
{
	XRayUndoLogConversionOperation::XRayUndoLogConversionOperation()
		: ML::Operation("XRayUndoLogConversionOperation", EverythingButLabels)
	{
	}

	XRayUndoLogConversionOperation::~XRayUndoLogConversionOperation() = default;

	std::shared_ptr<SharedImageSet> XRayUndoLogConversionOperation::processImages(std::shared_ptr<SharedImageSet> images)
	{
		if (!images || images->size() == 0)
			return images;
		prepareImages(*images);
		// Refused before anything is written: the formula is meant for attenuation line integrals,
		// which only float projections carry.
		const SharedImage* focused = images->get(-1);
		if (!focused || focused->descriptor().pixelType != PixelType::Float)
			throwOperationError("Input image must be of type float for XRayUndoLogConversionOperation");

		using namespace ImageMath;
		// One extreme for the whole set: every frame and channel share the same scaling.
		const Eigen::VectorXd maxima = Array<SharedImageSet>(images.get()).max();
		const Eigen::VectorXd minima = Array<SharedImageSet>(images.get()).min();
		if (maxima.size() == 0 || minima.size() == 0)
			return images;
		const double maximum = maxima.maxCoeff();
		const double minimum = minima.minCoeff();
		const double range = maximum - minimum;
		if (std::abs(range) == 0.0)
			return images;

		Array<SharedImageSet> value(images.get());
		Array<SharedImageSet> target(images.get());
		const auto converted = ((Scalar<double>(-1.0) * (value - minimum)) / range).exp();
		// The GPU reads the constants as single-precision uniforms: a range or an extreme that a float
		// cannot hold as a normal number would turn into 0 or infinity there and the results into NaN.
		const auto fitsFloat = [](double v) { return v == 0.0 || (std::abs(v) >= double(std::numeric_limits<float>::min()) && std::abs(v) <= double(std::numeric_limits<float>::max())); };
		if (fitsFloat(range) && fitsFloat(minimum))
			target.assign(converted);
		else
			target.assign(converted.forceCPU());
		return images;
	}
}
