#pragma once

#include "host/lib/Optimizer.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace Ostrelan
{
	class CostFunction;

	/// Optimiser over NLopt's local derivative-free methods. The type is NLopt's algorithm number (34 is
	/// BOBYQA, a quadratic trust-region method); only local methods that need no gradient and no bounds
	/// are accepted (PRAXIS 12, COBYLA 25, NEWUOA 26 and 27, Nelder–Mead 28, Subplex 29, BOBYQA 34). Any
	/// other number is refused with an error: the optimiser then has no method and execute changes
	/// nothing.
	///
	/// execute searches only the selected entries (a reduced problem); unselected entries keep their
	/// start values exactly. The first step of the search moves each entry by "initialStep" (0 lets
	/// NLopt choose); it stops when the entries change by less than "tolerance" relative to their size,
	/// after "maxEvaluations" evaluations (0: no cap), or when the progress asks to cancel. Afterwards x
	/// holds the best point of all evaluations, whatever the reason to stop.
	class OptimizerNL : public Optimizer
	{
	public:
		OptimizerNL(int dimension, int type, CostFunction* costFunction = nullptr,
					const std::vector<std::string>& paramNames = {});
		~OptimizerNL() override;

		/// NLopt's algorithm number, or −1 when the given one was refused.
		int type() const { return m_type; }
		/// NLopt's short name of the method ("LN_BOBYQA"), empty when refused.
		std::string algorithmName() const;
		/// Whether the number names an accepted method.
		static bool isSupportedType(int type);

		double initialStep() const { return p_initialStep; }
		void setInitialStep(double step) { p_initialStep = step; }
		/// Per-entry factor of the first step: entry i first moves by "initialStep" × scale(i) (1 unless
		/// set). Refused (false) for an entry outside the dimension or a scale that is not positive and
		/// finite. Only takes effect with a positive "initialStep".
		bool setScale(int i, double scale);
		double scale(int i) const;

		/// Returns the best cost value (in the caller's sense, not negated); +infinity without a method,
		/// a cost function or any evaluation.
		///
		/// The local methods shrink their search radius whenever a trial fails; on a rough cost (a
		/// similarity whose set of counted pixels changes with the parameters) they can end far from the
		/// optimum after a few dozen evaluations. A search that ends normally is therefore started again
		/// from its best point with the first step, up to maxRestarts() times, as long as the previous
		/// start improved the cost by more than kRestartGain relative to it. The evaluation cap, a cancel
		/// and a failure end the whole search.
		double execute(double* x) override;

		/// Relative improvement of the cost over one start below which the search is not started again.
		static constexpr double kRestartGain = 1e-4;
		int maxRestarts() const { return m_maxRestarts; }
		/// 0 runs the method once; negative values count as 0.
		void setMaxRestarts(int restarts) { m_maxRestarts = std::max(restarts, 0); }

		/// The cost of the start point of the last execute (in the caller's sense), +infinity before any
		/// execute or when the start point could not be evaluated. Beside execute's best value it tells how
		/// much the search improved.
		double startCost() const { return m_startCost; }

		/// NLopt's result code of the last execute (negative: failure, −5 a stop by cancel).
		int lastResult() const { return m_lastResult; }
		/// Whether the last execute stopped because the progress asked to cancel.
		bool wasCanceled() const { return m_canceled; }

	private:
		struct Search;
		static double objective(unsigned n, const double* reduced, double* gradient, void* data);

		Parameter<double> p_initialStep{"initialStep", 0.0, this};
		std::vector<double> m_scales;
		int m_type = -1;
		double m_startCost = std::numeric_limits<double>::infinity();
		int m_lastResult = 0;
		bool m_canceled = false;
		int m_maxRestarts = 10;
	};
}
