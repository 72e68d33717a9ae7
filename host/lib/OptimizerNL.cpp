#include "host/lib/OptimizerNL.h"

#include "host/core/Log.h"
#include "host/lib/Progress.h"

#include <nlopt.h>

#include <cmath>
#include <limits>
#include <memory>

namespace Ostrelan
{
	namespace
	{
		constexpr const char* kOptimizerNLCategory = "Optimizer.NL";

		struct OptDeleter
		{
			void operator()(nlopt_opt opt) const { nlopt_destroy(opt); }
		};
		using OptHandle = std::unique_ptr<std::remove_pointer_t<nlopt_opt>, OptDeleter>;
	}

	/// State of one execute, shared with NLopt's callback.
	struct OptimizerNL::Search
	{
		OptimizerNL* self = nullptr;
		nlopt_opt opt = nullptr;
		std::vector<int> selected;   // full index of each reduced entry
		std::vector<double> full;    // full vector handed to the cost function
		std::vector<double> best;    // best full vector so far
		std::vector<double> start;   // the start vector, to recognise its evaluation
		bool startSeen = false;
		double bestValue = std::numeric_limits<double>::infinity(); // in the search's (minimising) sense
		bool anyEvaluation = false;
		Progress::Task* task = nullptr; // counts the evaluations, when shown
		Progress* progress = nullptr;   // asked before each evaluation whether to stop
	};

	bool OptimizerNL::isSupportedType(int type)
	{
		switch (type)
		{
		case NLOPT_LN_PRAXIS:
		case NLOPT_LN_COBYLA:
		case NLOPT_LN_NEWUOA:
		case NLOPT_LN_NEWUOA_BOUND:
		case NLOPT_LN_NELDERMEAD:
		case NLOPT_LN_SBPLX:
		case NLOPT_LN_BOBYQA:
			return true;
		default:
			return false;
		}
	}

	OptimizerNL::OptimizerNL(int dimension, int type, CostFunction* costFunction, const std::vector<std::string>& paramNames)
		: Optimizer(dimension, costFunction)
	{
		p_initialStep.setAttribute("description", "The first step of the search, times each parameter's scale; 0 or less lets the "
												  "method choose it.");
		setParamNames(paramNames);
		if (isSupportedType(type))
			m_type = type;
		else if (type >= 0 && type < NLOPT_NUM_ALGORITHMS)
			LOG_ERROR(kOptimizerNLCategory, "Optimizer type " << type << " (" << nlopt_algorithm_to_string(nlopt_algorithm(type))
												   << ") is not supported: only local methods without gradient or bounds are.");
		else
			LOG_ERROR(kOptimizerNLCategory, "Unknown optimizer type " << type << ".");
	}

	OptimizerNL::~OptimizerNL() = default;

	bool OptimizerNL::setScale(int i, double scale)
	{
		if (i < 0 || i >= dimension() || !(scale > 0.0) || !std::isfinite(scale))
		{
			LOG_WARN(kOptimizerNLCategory, "Scale " << scale << " of parameter " << i << " refused.");
			return false;
		}
		if (int(m_scales.size()) < dimension())
			m_scales.resize(size_t(dimension()), 1.0);
		m_scales[size_t(i)] = scale;
		return true;
	}

	double OptimizerNL::scale(int i) const
	{
		return i >= 0 && i < int(m_scales.size()) ? m_scales[size_t(i)] : 1.0;
	}

	std::string OptimizerNL::algorithmName() const
	{
		return m_type < 0 ? std::string() : std::string(nlopt_algorithm_to_string(nlopt_algorithm(m_type)));
	}

	double OptimizerNL::objective(unsigned n, const double* reduced, double*, void* data)
	{
		Search& s = *static_cast<Search*>(data);
		if (s.progress && s.progress->wasCanceled(s.task))
		{
			s.self->m_canceled = true;
			nlopt_force_stop(s.opt);
			return std::numeric_limits<double>::infinity();
		}
		for (unsigned i = 0; i < n; ++i)
			s.full[size_t(s.selected[i])] = reduced[i];
		double value = s.self->evaluateCost(s.full.data());
		if (std::isnan(value))
			value = std::numeric_limits<double>::infinity();
		if (!s.startSeen && s.full == s.start)
		{
			s.startSeen = true;
			s.self->m_startCost = s.self->minimize() ? value : -value;
		}
		if (!s.anyEvaluation || value < s.bestValue)
		{
			s.bestValue = value;
			s.best = s.full;
		}
		s.anyEvaluation = true;
		if (s.task)
			s.task->incrementStep();
		return value;
	}

	double OptimizerNL::execute(double* x)
	{
		m_lastResult = NLOPT_INVALID_ARGS;
		m_canceled = false;
		m_startCost = std::numeric_limits<double>::infinity();
		resetEvaluations();
		const double none = std::numeric_limits<double>::infinity();
		if (m_type < 0 || !costFunction() || (dimension() > 0 && !x))
		{
			LOG_ERROR(kOptimizerNLCategory, (m_type < 0 ? "No optimization method." : "No cost function or start vector."));
			return none;
		}

		Search s;
		s.self = this;
		s.full.assign(x, x + dimension());
		s.best = s.full;
		s.start = s.full;
		for (int i = 0; i < dimension(); ++i)
			if (isSelected(i))
				s.selected.push_back(i);

		Progress::Task task;
		if (reportProgress() && progress())
		{
			task = Progress::Task(progress(), std::max(maxEvaluations(), 0), progressText());
			s.task = &task;
		}
		s.progress = progress();

		const auto sign = [&](double v) { return minimize() ? v : -v; };
		if (s.selected.empty())
		{
			// Nothing to search: the value of the start point.
			const double value = objective(0, nullptr, nullptr, &s);
			m_lastResult = NLOPT_SUCCESS;
			return s.anyEvaluation ? sign(value) : none;
		}

		const unsigned n = unsigned(s.selected.size());
		OptHandle opt(nlopt_create(nlopt_algorithm(m_type), n));
		s.opt = opt.get();
		nlopt_set_min_objective(s.opt, &OptimizerNL::objective, &s);
		if (tolerance() > 0.0)
			nlopt_set_xtol_rel(s.opt, tolerance());
		if (maxEvaluations() > 0)
			nlopt_set_maxeval(s.opt, maxEvaluations());
		if (initialStep() > 0.0)
		{
			std::vector<double> steps(n);
			for (unsigned i = 0; i < n; ++i)
				steps[i] = initialStep() * scale(s.selected[i]);
			nlopt_set_initial_step(s.opt, steps.data());
		}

		std::vector<double> reduced(n);
		for (unsigned i = 0; i < n; ++i)
			reduced[i] = x[s.selected[i]];

		double value = 0.0;
		m_lastResult = nlopt_optimize(s.opt, reduced.data(), &value);
		// Started again from the best point while that pays (see execute's description). The start cost
		// of the first run is the reference of the first gain; NLopt's own stop reasons other than the
		// evaluation cap (tolerances reached) are the ones that allow another start.
		double previous = s.startSeen ? (minimize() ? m_startCost : -m_startCost) : std::numeric_limits<double>::infinity();
		for (int r = 0; r < m_maxRestarts && !m_canceled; ++r)
		{
			const bool ended = m_lastResult == NLOPT_SUCCESS || m_lastResult == NLOPT_FTOL_REACHED || m_lastResult == NLOPT_XTOL_REACHED;
			const bool gained = std::isfinite(s.bestValue) && (!std::isfinite(previous) ||
				previous - s.bestValue > kRestartGain * std::max(std::abs(previous), std::abs(s.bestValue)));
			if (!ended || !gained)
				break;
			if (maxEvaluations() > 0)
			{
				if (numEvaluations() >= maxEvaluations())
					break;
				nlopt_set_maxeval(s.opt, maxEvaluations() - numEvaluations());
			}
			previous = s.bestValue;
			for (unsigned i = 0; i < n; ++i)
				reduced[i] = s.best[size_t(s.selected[i])];
			m_lastResult = nlopt_optimize(s.opt, reduced.data(), &value);
		}
		if (m_lastResult < 0 && !m_canceled)
			LOG_WARN(kOptimizerNLCategory, "The search ended with NLopt result " << m_lastResult << " after " << numEvaluations() << " evaluations.");

		// The methods evaluate the start point first; should one not have, its cost is taken now (the cost
		// function then last saw the start point: callers apply x themselves).
		if (!s.startSeen && !m_canceled)
		{
			std::vector<double> start(n);
			for (unsigned i = 0; i < n; ++i)
				start[i] = s.start[size_t(s.selected[i])];
			objective(n, start.data(), nullptr, &s);
		}

		// The best evaluated point, not NLopt's last trial; unselected entries were never changed.
		if (s.anyEvaluation)
			std::copy(s.best.begin(), s.best.end(), x);
		return s.anyEvaluation ? sign(s.bestValue) : none;
	}
}
