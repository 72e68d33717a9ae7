#pragma once

#include "host/core/Signal.h"
#include "host/lib/CostFunction.h"

#include <QDialog>
#include <QString>

#include <memory>
#include <string>
#include <vector>

class QListWidget;
class QPushButton;
class QTableWidget;

namespace Ostrelan
{
	class Optimizer;

	/// A dialog for the settings of an optimisation that a panel runs: a table of the parameters to
	/// optimise (name, whether it takes part) and a Run button. The dialog holds a shared optimiser (the
	/// panel's algorithm usually holds the same one) and hands it back set up from its table; the panel
	/// runs the optimisation itself when the dialog's `run()` is emitted.
	///
	/// The dialog is also a cost function: it forwards to the cost function of its optimiser, so that a
	/// study result chosen in the dialog can be applied by evaluating it.
	class OptimizationDialog : public QDialog, public CostFunction, public SignalReceiver
	{
		Q_OBJECT
	public:
		explicit OptimizationDialog(QWidget* parent = nullptr);
		~OptimizationDialog() override;

		/// Whether the owner's panels are refreshed after every evaluation of a run (true) or only at its end.
		void setAlwaysUpdateGUI(bool always) { m_alwaysUpdateGUI = always; }
		bool alwaysUpdateGUI() const { return m_alwaysUpdateGUI; }

		/// Adds a row for the parameter. `clear` empties the table first (a new list of parameters
		/// starts); a name already listed keeps its row and takes the new `selected` state instead of
		/// getting a second row.
		void addParameter(const QString& name, bool clear, bool selected);
		/// The six rigid parameters "tx", "ty", "tz", "rx", "ry", "rz", all selected; `clear` as above.
		void addRigidParameters(bool clear);
		/// Names of the table's rows, in order.
		std::vector<std::string> parameterNames() const;
		/// Whether each row takes part in the optimisation.
		std::vector<bool> parameterSelection() const;

		/// Takes the optimiser over (shared; null clears it).
		void setOptimizer(std::shared_ptr<Optimizer> optimizer);
		std::shared_ptr<Optimizer> optimizer() const { return m_optimizer; }
		/// The dialog's optimiser, its selection (and names, when it has none) set from the table when the
		/// table has as many rows as the optimiser has dimensions. When the dialog holds none: with `create`
		/// a new bounded local optimiser of the table's size is made and kept, without it null is returned.
		std::shared_ptr<Optimizer> createOptimizer(bool create);

		/// Results of parameter studies (one parameter vector each), in the order they were recorded.
		const std::vector<std::vector<double>>& studyResults() const { return m_studyResults; }
		/// Records a result; it is listed in the dialog, and clicking it emits `selectResult` with its index.
		void addStudyResult(const std::vector<double>& parameters);
		/// Applies study result i by evaluating the optimiser's cost function at it; false (with a
		/// warning) for an index that is not a recorded result or without a cost function.
		bool evaluateStudyResult(int i);

		/// Forwards to the optimiser's cost function; 0 without one.
		double evaluate(int n, const double* x, double* gradient) override;

		QTableWidget* table() const { return m_table; }
		QPushButton* runButton() const { return m_run; }
		QListWidget* resultList() const { return m_results; }

	signals:
		/// The user asked for a run.
		void run();
		/// The user chose study result i.
		void selectResult(int i);

	private:
		int rowOf(const QString& name) const;

		QTableWidget* m_table = nullptr;
		QPushButton* m_run = nullptr;
		QListWidget* m_results = nullptr;
		std::shared_ptr<Optimizer> m_optimizer;
		std::vector<std::vector<double>> m_studyResults;
		bool m_alwaysUpdateGUI = true;
	};
}
