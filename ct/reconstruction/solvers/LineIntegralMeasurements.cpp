#include "ct/reconstruction/solvers/LineIntegralMeasurements.h"

#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/ProjectionValues.h"
#include "ct/data/SparseSharedImageSet.h"
#include "ct/reconstruction/operators/InputEvaluation.h"
#include "ct/reconstruction/problems/Functional.h"
#include "ct/reconstruction/problems/LinearResidual.h"
#include "ct/reconstruction/problems/OptimizationProblem.h"
#include "host/core/Log.h"
#include "host/core/PixelType.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/GlUtils.h"
#include "host/lib/Selection.h"
#include "host/lib/SharedImageSet.h"

#include <cfloat>
#include <cmath>
#include <exception>
#include <numeric>
#include <string>
#include <vector>

namespace Ostrelan::CT::detail
{
	std::unique_ptr<SharedImageSet> intensitiesToLineIntegrals(const SharedImageSet& intensities, double i0)
	{
		if (intensities.size() == 0)
			return nullptr;
		std::unique_ptr<SharedImageSet> out = cloneContainer(intensities, PixelType::Float, 0);
		if (!out)
			return nullptr;
		// The air value is recorded in the detector's counts, the frames' original values, whatever their
		// storage: a 16-bit detector's air is 65535 (or whatever it measured), not the normalised 1 that the
		// GPU reads for an integer texture. The frames are first copied into the float set as original
		// values (the expression engine reads an integer image as float on the GPU only, and a set that
		// lives in memory would be refused), then turned into line integrals where they are.
		const ImageDescriptor& d = intensities.get(0)->descriptor();
		const bool integer = isIntegerPixelType(d.pixelType);
		// Files and readers' presets written before record the air of integer frames in the unit the GPU
		// reads them in, normalised to [0, 1] (a 16-bit detector's air of 1005 counts as 0.0153353). No
		// detector's air is a single count, so an air value of at most 1 on integer frames is that unit and
		// is taken back to the frames' original values.
		if (integer && i0 > 0.0 && i0 <= 1.0)
		{
			double typeShift = 0.0, typeScale = 1.0;
			GlUtils::typeNormalization(d, typeShift, typeScale);
			const double stored = i0 * typeScale + typeShift;
			i0 = stored / (d.scale != 0.0 ? d.scale : 1.0) - d.shift;
		}
		// One count (one stored step) for integer frames; a zero count would give an infinite integral.
		const double floor = integer ? 1.0 / (d.scale != 0.0 ? std::abs(d.scale) : 1.0) : double(FLT_MIN);
		const double inverseScale = 1.0 / intensityAttenuationScale();
		std::vector<int> frames(size_t(intensities.size()));
		std::iota(frames.begin(), frames.end(), 0);
		if (!copyFrames(intensities, *out, frames))
			return nullptr;
		// Every frame is converted, whatever is selected: the solver picks its frames later.
		const Selection selection = out->selection();
		out->setSelection(Selection());
		ImageMath::Array<SharedImageSet> target(out.get());
		const ImageMath::Array<const SharedImageSet> counts(out.get());
		const bool ok = target.tryAssign((i0 / counts.max(floor)).log() * inverseScale);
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
