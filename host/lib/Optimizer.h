#pragma once

#include "host/core/Configurable.h"
#include "host/core/Parameter.h"

#include <string>
#include <utility>
#include <vector>

namespace Ostrelan
{
	class CostFunction;
	class Progress;

	/// Base of the host's optimisers: a dimension, a cost function, a parameter selection (the
	/// parameters that take part; the others keep their starting values), the search direction and a
	/// progress. Concrete optimisers implement execute and evaluate the cost through evaluateCost, which
	/// applies the direction and counts the evaluations.
	class Optimizer : public Configurable
	{
	public:
		explicit Optimizer(int dimension = 0, CostFunction* costFunction = nullptr);
		~Optimizer() override = default;

		int dimension() const { return m_dimension; }
		/// Changes the dimension; a selection of another length becomes all selected.
		void setDimension(int dimension);

		CostFunction* costFunction() const { return m_costFunction; }
		void setCostFunction(CostFunction* costFunction) { m_costFunction = costFunction; }

		const std::vector<std::string>& paramNames() const { return m_paramNames; }
		void setParamNames(const std::vector<std::string>& names) { m_paramNames = names; }

		/// One flag per parameter; empty means every parameter takes part.
		const std::vector<bool>& selection() const { return m_selection; }
		void setSelection(const std::vector<bool>& selection) { m_selection = selection; }
		bool isSelected(int i) const;

		bool minimize() const { return p_minimize; }
		void setMinimize(bool minimize) { p_minimize = minimize; }

		void setProgress(Progress* progress) { m_progress = progress; }
		Progress* progress() const { return m_progress; }
		const std::string& progressText() const { return m_progressText; }
		void setProgressText(const std::string& text) { m_progressText = text; }

		/// (evaluation interval, level) of the optimiser's own log messages; an interval of 0 logs none.
		std::pair<int, int> logging() const { return {p_logInterval, p_logLevel}; }
		void setLogging(int interval, int level);

		/// Relative change of the parameters below which the search stops.
		double tolerance() const { return p_tolerance; }
		void setTolerance(double tolerance) { p_tolerance = tolerance; }
		/// Largest number of cost evaluations of one execute; 0 sets no cap.
		int maxEvaluations() const { return p_maxEvaluations; }
		void setMaxEvaluations(int count) { p_maxEvaluations = count; }
		/// Whether execute opens a task on the progress that counts the evaluations. A cancel request of
		/// the progress stops the search either way.
		bool reportProgress() const { return p_reportProgress; }
		void setReportProgress(bool report) { p_reportProgress = report; }

		/// Optimises starting from x (dimension values), which holds the best parameters afterwards.
		/// Returns the best cost value.
		virtual double execute(double* x) = 0;

		int numEvaluations() const { return m_evaluations; }

	protected:
		/// The cost at x, negated when maximising, so that smaller is always better. Without a cost
		/// function the result is +infinity.
		double evaluateCost(const double* x, double* gradient = nullptr);
		void resetEvaluations() { m_evaluations = 0; }

		Parameter<bool> p_minimize{"minimize", true, this};
		Parameter<int> p_maxEvaluations{"maxEvaluations", 0, this};
		Parameter<double> p_tolerance{"tolerance", 1e-6, this};
		Parameter<int> p_logInterval{"logInterval", 0, this};
		Parameter<int> p_logLevel{"logLevel", 2, this};
		Parameter<bool> p_reportProgress{"reportProgress", true, this};

	private:
		int m_dimension = 0;
		CostFunction* m_costFunction = nullptr;
		std::vector<std::string> m_paramNames;
		std::vector<bool> m_selection;
		Progress* m_progress = nullptr;
		std::string m_progressText;
		int m_evaluations = 0;
	};
}
