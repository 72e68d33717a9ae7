// Fields of the generic panels stay readable when a panel grows after it opened: Convert to Cone-beam
// Projections gains its pre-processing block with the first run, the geometry panel its modern blocks with
// the switch to modern geometry. In a small main window with a large font and the panels' dock as narrow
// as it lets itself be, every number box has room for its value and six digits, every one-line field for a
// short path, and a matrix's sixteen numbers are all in view.

#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/gui/simulation/PanelTestSupport.h"

#include "host/core/Parameter.h"
#include "host/gui/DataModel.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/Algorithm.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <QAbstractSpinBox>
#include <QCoreApplication>
#include <QDockWidget>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStatusBar>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	/// The panels' dock at the narrowest width it keeps, as after the window fitted it to a grown panel.
	void narrowestDock(MainWindowBase& window)
	{
		for (int i = 0; i < 3; ++i)
			QCoreApplication::processEvents();
		auto* dock = window.findChild<QDockWidget*>("controllerDock");
		ASSERT_NE(dock, nullptr);
		window.resizeDocks({dock}, {1}, Qt::Horizontal);
		for (int i = 0; i < 3; ++i)
			QCoreApplication::processEvents();
	}

	/// A person's larger font: the labels take more of the dock, the fields only what their minimum keeps.
	void largerFont(QWidget& window)
	{
		QFont font = window.font();
		font.setPointSizeF(font.pointSizeF() * 1.5);
		window.setFont(font);
	}

	/// Problems with the visible fields of the panel: a number box without room for its text or six
	/// digits, a one-line field without room for twelve characters or its text, a wrapped text that
	/// scrolls. Empty when every field is readable.
	std::string clippedFields(QWidget* panel)
	{
		std::string problems;
		for (QWidget* w : panel->findChildren<QWidget*>())
		{
			if (!w->isVisible())
				continue;
			const QFontMetrics fm(w->fontMetrics());
			const std::string name = w->objectName().toStdString();
			if (auto* box = qobject_cast<QAbstractSpinBox*>(w))
			{
				QLineEdit* edit = box->findChild<QLineEdit*>();
				const int room = edit ? edit->contentsRect().width() - 4 : 0;
				const int needed = std::max(fm.horizontalAdvance(box->text()), fm.horizontalAdvance("000000"));
				if (room < needed)
					problems += name + ": " + std::to_string(room) + " px for \"" + box->text().toStdString() + "\" (" +
								std::to_string(needed) + " px)\n";
			}
			else if (auto* edit = qobject_cast<QLineEdit*>(w); edit && !qobject_cast<QAbstractSpinBox*>(w->parentWidget()))
			{
				const int room = edit->contentsRect().width() - 4;
				const int needed = std::max(fm.horizontalAdvance(edit->text()), fm.horizontalAdvance(QString(12, 'x')));
				if (room < needed)
					problems += name + ": " + std::to_string(room) + " px for \"" + edit->text().toStdString() + "\" (" +
								std::to_string(needed) + " px)\n";
			}
			else if (auto* area = qobject_cast<QPlainTextEdit*>(w))
			{
				if (area->verticalScrollBar()->maximum() > 0 || area->horizontalScrollBar()->maximum() > 0)
					problems += name + ": \"" + area->toPlainText().toStdString() + "\" scrolls in " +
								std::to_string(area->width()) + " x " + std::to_string(area->height()) + " px\n";
			}
		}
		return problems;
	}

	/// Number settings of every shape: a vector's boxes share one row.
	class NumbersAlgorithm : public Algorithm
	{
	public:
		NumbersAlgorithm() { setFactoryInfo(FactoryInfo("Test.Numbers", "Tests;Numbers", DataList())); }
		void compute() override { setStatus(Success); }
		Parameter<Eigen::Vector3d> offset{"isoCentreOffsetInMillimetres", Eigen::Vector3d(-1234.5, 0, 1200), this};
		Parameter<Eigen::Vector2i> range{"persistentIndexAndRange", Eigen::Vector2i(100000, 12), this};
		Parameter<int> count{"count", 250000, this};
		Parameter<double> scale{"scale", 0.125, this};
	};

	/// The whole text of a text field, whichever kind of field it is.
	QString fieldText(QWidget* field)
	{
		if (auto* edit = qobject_cast<QLineEdit*>(field))
			return edit->text();
		if (auto* area = qobject_cast<QPlainTextEdit*>(field))
			return area->toPlainText();
		return {};
	}
}

TEST(PanelFieldWidth, ConvertsFieldsKeepTheirRoomAfterTheFirstRunAddsItsBlock)
{
	PluginTest::ensurePlugin();
	MainWindowBase window;
	largerFont(window);
	window.resize(640, 600);
	window.createAlgorithmMenus();
	auto set = PanelTest::plainShots(16);
	SharedImageSet* frames = set.get();
	window.dataModel()->add(std::move(set), "shots");
	window.selectData({frames});
	window.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
	auto* panel = dynamic_cast<DefaultAlgorithmController*>(window.openAlgorithm("CT.ConvertToConeBeamData"));
	ASSERT_NE(panel, nullptr) << window.lastError().toStdString();
	panel->onCompute();
	ASSERT_NE(panel->groupOf("ReconLoader"), nullptr) << "the run adds the pre-processing block";
	narrowestDock(window);
	ASSERT_NE(panel->editorOf("ReconLoader/inlierThresholdGainCorrection"), nullptr);
	ASSERT_TRUE(panel->editorOf("ReconLoader/inlierThresholdGainCorrection")->isVisible());
	EXPECT_EQ(clippedFields(panel), "");
}

TEST(PanelFieldWidth, TheModernGeometrysMatrixIsWhollyInView)
{
	PluginTest::ensurePlugin();
	MainWindowBase window;
	largerFont(window);
	window.resize(640, 600);
	window.createAlgorithmMenus();
	std::unique_ptr<SharedImageSet> set = PanelTest::legacySet(4);
	SharedImageSet* projections = set.get();
	window.dataModel()->add(std::move(set), "projections");
	window.selectData({projections});
	window.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
	auto* panel = dynamic_cast<DefaultAlgorithmController*>(window.openAlgorithm("CT.ConeBeamGeometryAlgorithm"));
	ASSERT_NE(panel, nullptr) << window.lastError().toStdString();
	ASSERT_EQ(panel->onAction("switchToModernGeometry"), Algorithm::Success) << window.statusBar()->currentMessage().toStdString();
	narrowestDock(window);
	QWidget* matrix = panel->editorOf("matrixWorldToDetector");
	ASSERT_NE(matrix, nullptr);
	ASSERT_TRUE(matrix->isVisible());
	// The stored text at full precision: sixteen numbers, some of them long.
	EXPECT_EQ(fieldText(matrix).simplified().split(' ').size(), 16) << fieldText(matrix).toStdString();
	EXPECT_EQ(clippedFields(panel), "");
}

// However narrow the panel's place, it is never narrower than its minimum (the dock scrolls instead):
// at that width every number box, also the boxes sharing a vector's row, shows its value and six digits.
TEST(PanelFieldWidth, NumberBoxesAtThePanelsNarrowestShowTheirValues)
{
	NumbersAlgorithm algorithm;
	DefaultAlgorithmController panel(&algorithm);
	panel.init();
	largerFont(panel);
	panel.resize(panel.minimumSizeHint());
	panel.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
	panel.resize(panel.minimumSizeHint());
	QCoreApplication::processEvents();
	EXPECT_EQ(clippedFields(&panel), "");
}
