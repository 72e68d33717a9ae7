/*
 * Holds the settings the optimisers share and their path to the cost function. evaluateCost calls
 * that function, counts and logs the evaluation, and flips the sign when maximising, so a search
 * can treat smaller as better. setDimension resets a selection whose length no longer fits.
 */
#include "host/lib/Optimizer.h"

#include "host/core/Log.h"
#include "host/lib/CostFunction.h"

#include <limits>

namespace Ostrelan
{
	Optimizer::Optimizer(int dimension, CostFunction* costFunction)
		: m_dimension(std::max(dimension, 0))
		, m_costFunction(costFunction)
	{
		// A tolerance is a size of change and the counts count: none of them is below 0.
		p_tolerance.setAttribute("min", "0");
		p_tolerance.setAttribute("description", "The relative change of the parameters below which the search stops; 0 sets no such stop.");
		p_maxEvaluations.setAttribute("min", "0");
		p_maxEvaluations.setAttribute("description", "The most cost evaluations of one search; 0 sets no cap.");
		p_logInterval.setAttribute("min", "0");
		p_logInterval.setAttribute("description", "Every how many evaluations the search logs; 0 logs none.");
	}

	void Optimizer::setDimension(int dimension)
	{
		m_dimension = std::max(dimension, 0);
		if (!m_selection.empty() && int(m_selection.size()) != m_dimension)
			m_selection.assign(size_t(m_dimension), true);
	}

	bool Optimizer::isSelected(int i) const
	{
		// An empty selection accepts any index, but a filled one refuses indices outside it.
		return m_selection.empty() || (i >= 0 && i < int(m_selection.size()) && m_selection[size_t(i)]);
	}

	void Optimizer::setLogging(int interval, int level)
	{
		p_logInterval = interval;
		p_logLevel = level;
	}

	double Optimizer::evaluateCost(const double* x, double* gradient)
	{
		// Returned before the sign flip, so it is the worst result in both directions; it is not
		// counted as an evaluation.
		if (!m_costFunction)
			return std::numeric_limits<double>::infinity();
		const double value = m_costFunction->evaluate(m_dimension, x, gradient);
		++m_evaluations;
		// The interval is tested first because a modulo by 0 is undefined. The logged value is the
		// cost before negation.
		if (p_logInterval > 0 && m_evaluations % p_logInterval == 0)
			Log::log(p_logLevel, "Optimizer", "Evaluation " + std::to_string(m_evaluations) + ": " + std::to_string(value));
		if (!p_minimize)
		{
			if (gradient)
				for (int i = 0; i < m_dimension; ++i)
					gradient[i] = -gradient[i];
			return -value;
		}
		return value;
	}
}
