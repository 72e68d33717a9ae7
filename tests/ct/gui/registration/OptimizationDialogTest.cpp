// The optimisation dialog that the registration panels drive: its parameter table (a new list replaces the
// old one, a name listed again keeps its row), the optimiser it hands out set up from the table, study
// results, the cost it forwards and the Run button.

#include "host/core/Log.h"
#include "host/gui/OptimizationDialog.h"
#include "host/lib/CostFunction.h"
#include "host/lib/Optimizer.h"
#include "host/lib/OptimizerNL.h"

#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Ostrelan;

namespace
{
	/// Records the points it is evaluated at; the value is the sum of the coordinates.
	struct RecordingCost : CostFunction
	{
		std::vector<std::vector<double>> calls;
		double evaluate(int n, const double* x, double*) override
		{
			calls.emplace_back(x, x + n);
			double sum = 0.0;
			for (int i = 0; i < n; ++i)
				sum += x[i];
			return sum;
		}
	};
}

TEST(OptimizationDialog, ParameterListsReplaceEachOtherAndNamesAreNotRepeated)
{
	OptimizationDialog dialog;
	dialog.addRigidParameters(true);
	EXPECT_EQ(dialog.parameterNames(), (std::vector<std::string>{"tx", "ty", "tz", "rx", "ry", "rz"}));
	EXPECT_EQ(dialog.parameterSelection(), std::vector<bool>(6, true));
	// The same list again (as a panel does at every change of level) leaves six rows.
	dialog.addRigidParameters(true);
	dialog.addRigidParameters(false);
	EXPECT_EQ(dialog.table()->rowCount(), 6);

	// A list that starts with `clear` replaces the rows; a name given twice keeps its row and takes the new
	// state.
	dialog.addParameter("a", true, true);
	dialog.addParameter("b", false, false);
	dialog.addParameter("a", false, false);
	EXPECT_EQ(dialog.parameterNames(), (std::vector<std::string>{"a", "b"}));
	EXPECT_EQ(dialog.parameterSelection(), (std::vector<bool>{false, false}));
	// Ticking in the table is what the optimiser gets.
	dialog.table()->item(1, 1)->setCheckState(Qt::Checked);
	EXPECT_EQ(dialog.parameterSelection(), (std::vector<bool>{false, true}));
}

TEST(OptimizationDialog, TheOptimiserItHandsOutFollowsTheTable)
{
	OptimizationDialog dialog;
	EXPECT_EQ(dialog.createOptimizer(false), nullptr) << "none made without being asked";
	EXPECT_EQ(dialog.createOptimizer(true), nullptr) << "nothing to optimise without parameters";
	dialog.addParameter("p0", true, true);
	dialog.addParameter("p1", false, false);
	dialog.addParameter("p2", false, true);
	const std::shared_ptr<Optimizer> made = dialog.createOptimizer(true);
	ASSERT_NE(made, nullptr);
	EXPECT_EQ(made->dimension(), 3);
	EXPECT_EQ(made->selection(), (std::vector<bool>{true, false, true}));
	EXPECT_EQ(made->paramNames(), (std::vector<std::string>{"p0", "p1", "p2"}));
	EXPECT_EQ(dialog.createOptimizer(false), made) << "kept";
	EXPECT_EQ(dialog.createOptimizer(true), made) << "not replaced";

	// An optimiser of another size keeps its own selection.
	auto other = std::make_shared<OptimizerNL>(5, 34);
	other->setSelection({true, true, false, false, true});
	dialog.setOptimizer(other);
	EXPECT_EQ(dialog.createOptimizer(false), other);
	EXPECT_EQ(other->selection(), (std::vector<bool>{true, true, false, false, true}));
	dialog.setOptimizer(nullptr);
	EXPECT_EQ(dialog.optimizer(), nullptr);
}

TEST(OptimizationDialog, StudyResultsAreAppliedThroughTheCostFunction)
{
	OptimizationDialog dialog;
	RecordingCost cost;
	std::vector<std::string> warnings;
	const int sink = Log::addSink([&](const Log::Record& r) {
		if (r.level == 3)
			warnings.push_back(r.text);
	});
	EXPECT_FALSE(dialog.evaluateStudyResult(0));
	dialog.addStudyResult({1.0, 2.0});
	EXPECT_FALSE(dialog.evaluateStudyResult(0)) << "no optimiser, no cost function";
	auto optimizer = std::make_shared<OptimizerNL>(2, 34, &cost);
	dialog.setOptimizer(optimizer);
	EXPECT_FALSE(dialog.evaluateStudyResult(-1));
	EXPECT_FALSE(dialog.evaluateStudyResult(1));
	Log::removeSink(sink);
	EXPECT_EQ(warnings.size(), 4u);
	EXPECT_TRUE(cost.calls.empty());
	EXPECT_TRUE(dialog.evaluateStudyResult(0));
	ASSERT_EQ(cost.calls.size(), 1u);
	EXPECT_EQ(cost.calls[0], (std::vector<double>{1.0, 2.0}));

	// Choosing a listed result asks for it by index; a panel connects that to evaluateStudyResult.
	dialog.addStudyResult({5.0, 6.0});
	ASSERT_EQ(dialog.resultList()->count(), 2);
	QObject::connect(&dialog, &OptimizationDialog::selectResult, &dialog, [&dialog](int i) { dialog.evaluateStudyResult(i); });
	QSignalSpy chosen(&dialog, &OptimizationDialog::selectResult);
	dialog.resultList()->setCurrentRow(1);
	ASSERT_EQ(chosen.count(), 1);
	EXPECT_EQ(chosen.at(0).at(0).toInt(), 1);
	ASSERT_EQ(cost.calls.size(), 2u);
	EXPECT_EQ(cost.calls[1], (std::vector<double>{5.0, 6.0}));

	const double x[2] = {3.0, 4.0};
	cost.calls.clear();
	EXPECT_EQ(dialog.evaluate(2, x, nullptr), 7.0);
	dialog.setOptimizer(nullptr);
	EXPECT_EQ(dialog.evaluate(2, x, nullptr), 0.0);
}

TEST(OptimizationDialog, RunButtonAsksForARun)
{
	OptimizationDialog dialog;
	QSignalSpy runs(&dialog, &OptimizationDialog::run);
	dialog.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
	QTest::mouseClick(dialog.runButton(), Qt::LeftButton);
	EXPECT_EQ(runs.count(), 1);
	EXPECT_EQ(dialog.runButton()->text(), "Run");
}
