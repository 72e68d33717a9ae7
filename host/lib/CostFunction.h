#pragma once

namespace Ostrelan
{
	/// A function of n parameters for an optimiser to minimise or maximise.
	class CostFunction
	{
	public:
		virtual ~CostFunction() = default;
		/// The value at x (n values). grad, when not null, receives the n partial derivatives; a cost
		/// function without a gradient leaves it untouched.
		virtual double evaluate(int n, const double* x, double* grad) = 0;
	};
}
