#pragma once

#include "ct/reconstruction/operators/Status.h"

#include <memory>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	class Functional;
	class OptimizationProblem;
}

namespace Ostrelan::CT::detail
{
	/// For the lifetime of the object, the data term of a problem measures line integrals: projections whose
	/// metadata says they hold detector intensities with a known air value i0 are converted into a float
	/// copy holding log(i0 / I) / s (s the intensity attenuation scale, the inverse of the forward
	/// projector's detector value i0 · exp(−s · p)), which stands in for them as b; the destructor puts the
	/// caller's projections back. Intensities without an air value are refused (status InvalidInput, with an
	/// error saying to pre-process them with log conversion); line integrals are left as they are.
	class LineIntegralMeasurements
	{
	public:
		/// category names the log category of the messages.
		LineIntegralMeasurements(OptimizationProblem& problem, const char* category);
		~LineIntegralMeasurements();
		LineIntegralMeasurements(const LineIntegralMeasurements&) = delete;
		LineIntegralMeasurements& operator=(const LineIntegralMeasurements&) = delete;

		/// Success unless the projections cannot be reconstructed as line integrals.
		Status status() const { return m_status; }
		/// The converted copy, null when nothing was converted.
		const SharedImageSet* converted() const { return m_converted.get(); }

	private:
		Functional* m_term = nullptr;
		SharedImageSet* m_original = nullptr;
		std::unique_ptr<SharedImageSet> m_converted;
		Status m_status = Status::Success;
	};

	/// The line integrals log(i0 / max(I, floor)) / s of every frame of intensities, as a float copy with the
	/// projections' geometry, components and selection and "i0" 0. I is the frame's original value, the
	/// detector's count whatever the pixel type and wherever the frame is held (a 16-bit detector's air is
	/// 65535, not the normalised 1 its texture reads), the unit of the recorded air value (an air value of at
	/// most 1 on integer frames is read as the normalised value older files record); floor is one stored
	/// step for integer frames and the smallest normal float otherwise. Null when the engine refused the
	/// conversion.
	std::unique_ptr<SharedImageSet> intensitiesToLineIntegrals(const SharedImageSet& intensities, double i0);
}
