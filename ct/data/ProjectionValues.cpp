/*
 * Classifies the pixel values of a projection set from its metadata and supplies the scale and the
 * message that go with that classification.
 */
#include "ct/data/ProjectionValues.h"

#include "ct/data/ConeBeamMetadata.h"

#include "host/lib/SharedImageSet.h"

#include <cmath>

namespace Ostrelan::CT
{
	ProjectionValues projectionValues(const SharedImageSet& projections)
	{
		const ConeBeamMetadata* metadata = projections.components().get<ConeBeamMetadata>();
		if (!metadata)
			return ProjectionValues::LineIntegrals;
		const double i0 = metadata->i0();
		if (i0 > 0.0 && std::isfinite(i0))
			return ProjectionValues::Intensities;
		// A NaN i0 fails both comparisons and an infinite one fails isfinite, so both reach the
		// last return.
		if (i0 == 0.0 && metadata->p_intensityMode.value() == ConeBeamMetadata::IntensityMode::UnknownI0)
			return ProjectionValues::LineIntegrals;
		return ProjectionValues::IntensitiesWithoutAirValue;
	}

	// About 0.12, so a line integral of 10 leaves roughly 0.30 of i0.
	double intensityAttenuationScale() { return 1.0 / std::log(4095.0); }

	std::string intensitiesWithoutAirValueMessage()
	{
		return "The projections hold detector intensities without a known air value, so they cannot be reconstructed "
			   "as line integrals. Pre-process them with log conversion first, or set the air value (\"i0\" of the "
			   "cone-beam metadata).";
	}
}
