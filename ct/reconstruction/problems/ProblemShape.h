#pragma once

namespace Ostrelan::CT
{
	class OptimizationProblem;
}

namespace Ostrelan::CT::detail
{
	/// Whether the problem's gradient is linear in the solution: the data term and every enabled
	/// regularisation term are L2Pow2 functionals (disabled terms are not looked at). False for a
	/// DummyDevelopmentProblem and its derived kinds. Changes, logs and throws nothing.
	bool hasLinearGradient(const OptimizationProblem& problem);

	/// Whether the problem has the least-squares-with-isotropic-TV shape: an L2Pow2 data term and exactly
	/// one regularisation term, enabled, whose functional is an IsotropicTV (its weight is not looked at).
	/// With that term switched off the problem is plain least squares. Changes, logs and throws nothing.
	bool isIsotropicTV(const OptimizationProblem& problem);
}
