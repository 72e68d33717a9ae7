#pragma once

#include <string>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// What the pixels of a projection set hold, as its cone-beam metadata records it in "i0" (with
	/// "intensityMode"): 0 means line integrals; a positive finite value is the air value (unattenuated
	/// intensity) of detector intensities; anything else says the pixels are intensities whose air value is
	/// not known (a NaN, negative or infinite "i0", or an "intensityMode" of 0 with "i0" 0, as a stored
	/// file may carry).
	enum class ProjectionValues
	{
		LineIntegrals,
		Intensities,
		IntensitiesWithoutAirValue
	};

	/// The kind of values of a set; a set without cone-beam metadata holds line integrals.
	ProjectionValues projectionValues(const SharedImageSet& projections);

	/// The attenuation scale that links a line integral p with the detector value i0 · exp(−s · p) when no
	/// physical units are given: s = 1 / ln 4095. The forward projector renders intensities with it, and
	/// the conversions back to line integrals divide log(i0 / I) by it.
	double intensityAttenuationScale();

	/// What a reconstruction says when it cannot take intensities without an air value.
	std::string intensitiesWithoutAirValueMessage();
}
