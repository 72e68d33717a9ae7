#pragma once

#include "ct/reconstruction/problems/OptimizationProblem.h"

#include <memory>

namespace Ostrelan::CT
{
	/// The problem min_x 1/2 |A x - b|^2 + 0.01 TV(x): an L2Pow2 data term and one enabled isotropic
	/// total-variation term on x. x and b are borrowed and must outlive the problem; A is taken over.
	class LeastSquaresIsotropicTV : public OptimizationProblem
	{
	public:
		/// The weight the total-variation term starts with.
		static constexpr float defaultFactor = 0.01f;

		LeastSquaresIsotropicTV(SharedImageSet& x, std::unique_ptr<LinearOperator> A, SharedImageSet& b);
		~LeastSquaresIsotropicTV() override;
	};
}
