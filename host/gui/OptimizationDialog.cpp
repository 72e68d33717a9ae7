/*
 * Shows the parameters of an optimisation in a checkable table and lists recorded study results
 * below it. Rows are keyed by parameter name, and their order is the order of the name and
 * selection vectors handed to the optimiser. Button clicks and list choices leave only as signals,
 * so whoever listens does the work. Applying a study result goes through the cost function of the
 * shared optimiser, so an optimiser that has one must be set first.
 */
#include "host/gui/OptimizationDialog.h"

#include "host/core/Log.h"
#include "host/lib/Optimizer.h"
#include "host/lib/OptimizerNL.h"

#include <QHeaderView>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace Ostrelan
{
	namespace
	{
		const char* const kOptimizationDialogCategory = "Gui.OptimizationDialog";
		/// BOBYQA: bounded local search without gradients, what the registrations use by default.
		constexpr int kDefaultMethod = 34;
	}

	OptimizationDialog::OptimizationDialog(QWidget* parent)
		: QDialog(parent)
	{
		setObjectName("optimizationDialog");
		setWindowTitle(tr("Optimization"));
		auto* layout = new QVBoxLayout(this);
		m_table = new QTableWidget(0, 2, this);
		m_table->setObjectName("parameters");
		m_table->setHorizontalHeaderLabels({tr("Parameter"), tr("Optimize")});
		m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
		layout->addWidget(m_table);
		m_results = new QListWidget(this);
		m_results->setObjectName("studyResults");
		m_results->hide();
		layout->addWidget(m_results);
		// Qt reports row -1 when no item is current, which is no result index. Items are appended
		// together with m_studyResults, so the row is also the index of the result.
		connect(m_results, &QListWidget::currentRowChanged, this, [this](int row) {
			if (row >= 0)
				emit selectResult(row);
		});
		m_run = new QPushButton(tr("Run"), this);
		m_run->setObjectName("run");
		layout->addWidget(m_run);
		connect(m_run, &QPushButton::clicked, this, &OptimizationDialog::run);
	}

	OptimizationDialog::~OptimizationDialog() = default;

	// Linear search by exact, case-sensitive name; -1 when the name is not listed.
	int OptimizationDialog::rowOf(const QString& name) const
	{
		for (int r = 0; r < m_table->rowCount(); ++r)
			if (m_table->item(r, 0) && m_table->item(r, 0)->text() == name)
				return r;
		return -1;
	}

	void OptimizationDialog::addParameter(const QString& name, bool clear, bool selected)
	{
		// Has to precede the lookup, or a row about to be removed could be found and reused.
		if (clear)
			m_table->setRowCount(0);
		int row = rowOf(name);
		if (row < 0)
		{
			row = m_table->rowCount();
			m_table->insertRow(row);
			auto* nameItem = new QTableWidgetItem(name);
			// Without the editable flag the user can't rename a parameter, and the names stay
			// valid as keys for rowOf.
			nameItem->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
			m_table->setItem(row, 0, nameItem);
			auto* check = new QTableWidgetItem();
			check->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
			m_table->setItem(row, 1, check);
		}
		m_table->item(row, 1)->setCheckState(selected ? Qt::Checked : Qt::Unchecked);
	}

	void OptimizationDialog::addRigidParameters(bool clear)
	{
		bool first = true;
		for (const char* name : {"tx", "ty", "tz", "rx", "ry", "rz"})
		{
			// Only the first call may clear; clearing on each one would leave just "rz" in the
			// table.
			addParameter(QString::fromLatin1(name), clear && first, true);
			first = false;
		}
	}

	std::vector<std::string> OptimizationDialog::parameterNames() const
	{
		std::vector<std::string> names;
		for (int r = 0; r < m_table->rowCount(); ++r)
			names.push_back(m_table->item(r, 0)->text().toStdString());
		return names;
	}

	std::vector<bool> OptimizationDialog::parameterSelection() const
	{
		std::vector<bool> selection;
		for (int r = 0; r < m_table->rowCount(); ++r)
			selection.push_back(m_table->item(r, 1)->checkState() == Qt::Checked);
		return selection;
	}

	void OptimizationDialog::setOptimizer(std::shared_ptr<Optimizer> optimizer) { m_optimizer = std::move(optimizer); }

	std::shared_ptr<Optimizer> OptimizationDialog::createOptimizer(bool create)
	{
		const int rows = m_table->rowCount();
		if (!m_optimizer)
		{
			// An empty table gives no dimension to build an optimiser from, so null is returned
			// even with `create`.
			if (!create || rows == 0)
				return m_optimizer;
			m_optimizer = std::make_shared<OptimizerNL>(rows, kDefaultMethod, nullptr, parameterNames());
		}
		// The table speaks for the optimiser only when both describe the same parameters.
		if (m_optimizer->dimension() == rows)
		{
			// The selection is overwritten on each call, whereas names the optimiser already has
			// are kept.
			m_optimizer->setSelection(parameterSelection());
			if (m_optimizer->paramNames().empty())
				m_optimizer->setParamNames(parameterNames());
		}
		return m_optimizer;
	}

	void OptimizationDialog::addStudyResult(const std::vector<double>& parameters)
	{
		m_studyResults.push_back(parameters);
		QStringList values;
		for (double v : parameters)
			values << QString::number(v, 'g', 6);
		// The size is read after the push, so labels count from 1 while indices count from 0:
		// "Result 1" is index 0. Values are shortened to six significant digits for display only,
		// e.g. 0.123456789 reads 0.123457; the stored vector keeps full precision.
		m_results->addItem(tr("Result %1: %2").arg(m_studyResults.size()).arg(values.join(", ")));
		m_results->show();
	}

	bool OptimizationDialog::evaluateStudyResult(int i)
	{
		if (i < 0 || i >= int(m_studyResults.size()))
		{
			LOG_WARN(kOptimizationDialogCategory, "No study result " << i);
			return false;
		}
		CostFunction* cost = m_optimizer ? m_optimizer->costFunction() : nullptr;
		if (!cost)
		{
			LOG_WARN(kOptimizationDialogCategory, "No cost function to apply study result " << i);
			return false;
		}
		const std::vector<double>& x = m_studyResults[size_t(i)];
		// The cost value is dropped, since the call is made for the effect that evaluating has. No
		// gradient is requested.
		cost->evaluate(int(x.size()), x.data(), nullptr);
		return true;
	}

	double OptimizationDialog::evaluate(int n, const double* x, double* gradient)
	{
		CostFunction* cost = m_optimizer ? m_optimizer->costFunction() : nullptr;
		// The dialog may itself be the optimiser's cost function; forwarding would then recurse
		// without end. In this case `gradient` is left unwritten.
		if (!cost || cost == this)
			return 0.0;
		return cost->evaluate(n, x, gradient);
	}
}
