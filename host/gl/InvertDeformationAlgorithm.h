#pragma once

#include "host/core/Parameter.h"
#include "host/lib/Algorithm.h"

#include <memory>

namespace Ostrelan
{
	class Deformation;
	class GlDenseDeformation;
	class SharedImageSet;

	/// The inverse of a deformation as a dense field on the grid of an image set's reference image
	/// (image -1): at every grid point x the inverse displacement v solves v = -u(x + v), u being the
	/// deformation's displacement, by "iterations" fixed-point steps from v = 0. The inverse maps the
	/// deformed position back: x + v + u(x + v) = x where the iteration converged.
	///
	/// Status: InvalidInput without a deformation (none given and none on the set) or without images;
	/// Failure when a displacement is not finite; Success otherwise. Runs on the CPU (any thread).
	class InvertDeformationAlgorithm : public Algorithm
	{
	public:
		/// The set gives the grid; the deformation inverted is the given one or, when null, the set's.
		explicit InvertDeformationAlgorithm(const SharedImageSet& set, const Deformation* deformation = nullptr);
		~InvertDeformationAlgorithm() override;

		void compute() override;
		/// The inverse of the last successful compute (null before).
		std::shared_ptr<GlDenseDeformation> inverseDeformation() const { return m_inverse; }

		Parameter<int> p_iterations{"iterations", 10, this};

	private:
		const SharedImageSet& m_set;
		const Deformation* m_deformation;
		std::shared_ptr<GlDenseDeformation> m_inverse;
	};
}
