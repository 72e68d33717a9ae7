#include "ct/reconstruction/solvers/LineIntegralMeasurements.h"

#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/ProjectionValues.h"
#include "ct/data/SparseSharedImageSet.h"
#include "ct/reconstruction/problems/Functional.h"
#include "ct/reconstruction/problems/LinearResidual.h"
#include "ct/reconstruction/problems/OptimizationProblem.h"
#include "host/core/Log.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/GlUtils.h"
#include "host/lib/Selection.h"
#include "host/lib/SharedImageSet.h"

#include <cfloat>
#include <exception>
#include <string>

namespace Ostrelan::CT::detail
{
	std::unique_ptr<SharedImageSet> intensitiesToLineIntegrals(const SharedImageSet& intensities, double i0)
	{
		if (intensities.size() == 0)
			return nullptr;
		std::unique_ptr<SharedImageSet> out = cloneContainer(intensities, PixelType::Float, 0);
		if (!out)
			return nullptr;
		// The air value is given in the units the GPU reads the frames in: stored values, normalised to
		// [0, 1] for integer pixel types (the pre-processing, the readers and the simulation record it so).
		const ImageDescriptor& d = intensities.get(0)->descriptor();
		double typeShift = 0.0, typeScale = 1.0;
		GlUtils::typeNormalization(d, typeShift, typeScale);
		const bool integer = int(d.pixelType) < int(PixelType::Float);
		const double floor = integer ? 1.0 / typeScale : double(FLT_MIN);
		const double inverseScale = 1.0 / intensityAttenuationScale();
		// Every frame is converted, whatever is selected: the solver picks its frames later.
		const Selection selection = out->selection();
		out->setSelection(Selection());
		ImageMath::Array<SharedImageSet, void, 0> target(out.get());
		const ImageMath::Array<const SharedImageSet, void, 0> source(&intensities, true);
		const auto normalised = (source.castTo<float>() - typeShift) * (1.0 / typeScale);
		const bool ok = target.tryAssign((i0 / normalised.max(floor)).log() * inverseScale);
		out->setSelection(selection);
		if (!ok)
			return nullptr;
		if (ConeBeamMetadata* metadata = out->components().get<ConeBeamMetadata>())
			metadata->setI0(0.0);
		return out;
	}

	LineIntegralMeasurements::LineIntegralMeasurements(OptimizationProblem& problem, const char* category)
	{
		if (!problem.hasDataTerm())
			return;
		Functional& term = problem.dataTerm();
		LinearResidual* residual = term.residual();
		SharedImageSet* b = residual ? residual->b() : nullptr;
		if (!b)
			return;
		switch (projectionValues(*b))
		{
			case ProjectionValues::LineIntegrals:
				return;
			case ProjectionValues::IntensitiesWithoutAirValue:
				LOG_ERROR(category, intensitiesWithoutAirValueMessage());
				m_status = Status::InvalidInput;
				return;
			case ProjectionValues::Intensities:
				break;
		}
		const double i0 = ConeBeamMetadata::get(*b).i0();
		LOG_INFO(category, "The projections hold detector intensities; they are reconstructed as the line integrals "
							   "log(i0 / I) with the air value i0 = "
							   << i0 << ".");
		std::string reason;
		try
		{
			m_converted = intensitiesToLineIntegrals(*b, i0);
		}
		catch (const std::exception& e)
		{
			reason = std::string(": ") + e.what();
		}
		if (!m_converted)
		{
			LOG_ERROR(category, "The detector intensities could not be converted to line integrals" << reason << ".");
			m_status = Status::Failure;
			return;
		}
		m_term = &term;
		m_original = b;
		term.setMeasurements(m_converted.get());
	}

	LineIntegralMeasurements::~LineIntegralMeasurements()
	{
		if (m_term)
			m_term->setMeasurements(m_original);
	}
}
