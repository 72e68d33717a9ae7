// The controller area as panels come and go: each panel's close button closes it (an algorithm's panel
// with its algorithm, and the plots it added to the display with it), the panel opened last is scrolled
// into view, panels and plots of one kind are told apart by number, and the wheel scrolls the panels past
// their fields.

#include "tests/host/gui/GuiProbes.h"

#include "host/gui/DataModel.h"
#include "host/gui/DefaultControllerDecorator.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlPlotView.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/PlotView.h"

#include <QApplication>
#include <QComboBox>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::GuiTest;

namespace
{
	/// A tall panel that adds a cost plot to the display, as the solver panels do, and takes it away when
	/// it goes.
	class PlottingPanel : public ProbePanel
	{
	public:
		using ProbePanel::ProbePanel;
		~PlottingPanel() override { m_plot.reset(); }
		void init() override
		{
			ProbePanel::init();
			setMinimumHeight(360);
			auto plot = std::make_unique<GlPlotView>();
			plot->setLabels("iterations", "cost function");
			m_plot = std::make_unique<PlotView>(std::move(plot), display());
			m_plot->setMinimumHeight(140);
		}
		PlotView* plot() const { return m_plot.get(); }

	private:
		std::unique_ptr<PlotView> m_plot;
	};

	class PlottingPanelFactory : public AlgorithmControllerFactory
	{
	public:
		PlottingPanelFactory()
			: AlgorithmControllerFactory("Probe-plotting", false)
		{
		}
		AlgorithmController* createController(Algorithm* algorithm) const override
		{
			return new PlottingPanel(algorithm, "P" + std::to_string(++m_made));
		}

	private:
		mutable int m_made = 0;
	};

	class PanelArea : public testing::Test
	{
	protected:
		void SetUp() override
		{
			journal = m_probes.add(std::make_unique<PlottingPanelFactory>());
			window = std::make_unique<MainWindowBase>();
			window->resize(1100, 700);
			window->show();
			ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
			auto data = std::make_unique<ProbeData>("d");
			ProbeData* raw = data.get();
			window->dataModel()->add(std::move(data));
			window->selectData({raw});
			scroll = window->findChild<QScrollArea*>("controllerArea");
			ASSERT_NE(scroll, nullptr);
		}
		void TearDown() override
		{
			window.reset();
			m_probes.remove();
		}

		/// Whether the decorator's title bar lies wholly inside the area's viewport.
		bool titleInView(DefaultControllerDecorator* decorator) const
		{
			auto* title = decorator->findChild<QToolButton*>("controllerTitle");
			const QRect bar(title->mapTo(scroll->viewport(), QPoint(0, 0)), title->size());
			return decorator->isVisible() && scroll->viewport()->rect().contains(bar);
		}

		Journal journal;
		// Outlive the window (a panel made on them that stays open is closed with the window).
		ProbeData looseData{"e"};
		ProbeAlgorithm looseAlgorithm{DataList(std::vector<Data*>{&looseData})};
		std::unique_ptr<MainWindowBase> window;
		QScrollArea* scroll = nullptr;

	private:
		RegisteredProbes m_probes;
	};

	std::vector<std::string> plotTitles(const DisplayWidgetMulti* display)
	{
		std::vector<std::string> titles;
		for (QWidget* widget : display->plotWidgets())
			titles.push_back(static_cast<PlotView*>(widget)->view()->title());
		return titles;
	}
}

TEST_F(PanelArea, FourPanelsEachInViewWhenOpenedNumberedAndClosedWithTheirPlotsByTheirButton)
{
	std::vector<PlottingPanel*> panels;
	for (int k = 0; k < 4; ++k)
	{
		SCOPED_TRACE(k);
		auto* panel = dynamic_cast<PlottingPanel*>(window->openAlgorithm("Probe.Algorithm"));
		ASSERT_NE(panel, nullptr);
		panels.push_back(panel);
		// The area is three panels high at most: from the second on the new one is below the fold.
		EXPECT_TRUE(QTest::qWaitFor([&] { return titleInView(panel->getDecorator()); }, 5000))
			<< "the panel opened last is out of view; scrolled to " << scroll->verticalScrollBar()->value() << " of "
			<< scroll->verticalScrollBar()->maximum();
	}
	EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0) << "the panels fit without scrolling: the check proves nothing";
	EXPECT_EQ(panels[0]->title(), "Probe panel");
	EXPECT_EQ(panels[3]->title(), "Probe panel 4");
	EXPECT_EQ(plotTitles(window->display()),
			  std::vector<std::string>({"Probe panel", "Probe panel 2", "Probe panel 3", "Probe panel 4"}));
	// The plots share one band: the data's view keeps most of the display's height.
	QTest::qWait(50);
	const ImageView2D* view = window->display()->view2D(0);
	ASSERT_NE(view, nullptr);
	EXPECT_GE(view->height(), window->display()->height() / 2)
		<< "the four plots leave the view " << view->height() << " of " << window->display()->height() << " px";
	for (const PlottingPanel* panel : panels)
		EXPECT_EQ(panel->plot()->y(), panels[0]->plot()->y()) << "plots side by side";

	// The second panel's close button: the panel, its algorithm and its plot go, the others stay.
	Algorithm* second = panels[1]->algorithm();
	QWidget* secondPlot = panels[1]->plot();
	auto* close = panels[1]->getDecorator()->findChild<QToolButton*>("controllerClose");
	ASSERT_NE(close, nullptr);
	EXPECT_TRUE(close->isVisible());
	QTest::mouseClick(close, Qt::LeftButton);
	ASSERT_TRUE(QTest::qWaitFor([&] { return window->controllers().size() == 3; }, 5000));
	const std::vector<Algorithm*> open = window->openAlgorithms();
	EXPECT_EQ(std::count(open.begin(), open.end(), second), 0);
	EXPECT_EQ(open.size(), 3u);
	const std::vector<QWidget*> plots = window->display()->plotWidgets();
	EXPECT_EQ(std::count(plots.begin(), plots.end(), secondPlot), 0);
	EXPECT_EQ(plotTitles(window->display()), std::vector<std::string>({"Probe panel", "Probe panel 3", "Probe panel 4"}));
	EXPECT_EQ(journal->size(), 2u);
	EXPECT_EQ(journal->at(0), "panel P2 destroyed, algorithm status -1");
	EXPECT_EQ(journal->at(1), "algorithm destroyed");

	// A panel of no algorithm closes the same way.
	auto owned = std::make_unique<ProbePanel>(&looseAlgorithm, "loose");
	ProbePanel* loose = owned.get();
	DefaultControllerDecorator* decorator = window->addController(std::move(owned));
	ASSERT_NE(decorator, nullptr);
	ASSERT_TRUE(QTest::qWaitFor([&] { return titleInView(decorator); }, 5000));
	QTest::mouseClick(decorator->findChild<QToolButton*>("controllerClose"), Qt::LeftButton);
	ASSERT_TRUE(QTest::qWaitFor([&] { return window->controllers().size() == 3; }, 5000));
	const std::vector<Controller*> left = window->controllers();
	EXPECT_EQ(std::count(left.begin(), left.end(), static_cast<Controller*>(loose)), 0);
	EXPECT_EQ(window->openAlgorithms().size(), 3u);
}

// The Controllers dock widens for a wide panel and narrows again when that panel closes, unless the user
// has set its width by hand meanwhile.
TEST_F(PanelArea, TheDockNarrowsAgainWhenAWidePanelCloses)
{
	window->resize(1600, 800);
	auto* dock = window->findChild<QDockWidget*>("controllerDock");
	ASSERT_NE(dock, nullptr);
	const auto settle = []() {
		for (int i = 0; i < 5; ++i)
			QTest::qWait(20);
	};
	settle();
	const int narrow = dock->width();
	const auto openWide = [&]() {
		auto panel = std::make_unique<ProbePanel>(&looseAlgorithm, "wide");
		panel->setMinimumWidth(640);
		ProbePanel* raw = panel.get();
		window->addController(std::move(panel));
		settle();
		return raw;
	};
	ProbePanel* wide = openWide();
	EXPECT_GE(dock->width(), 640);
	window->removeController(wide);
	settle();
	EXPECT_LE(dock->width(), narrow + 4) << "the dock stayed as wide as the closed panel";

	// A width the user chose is kept.
	wide = openWide();
	window->resizeDocks({dock}, {900}, Qt::Horizontal);
	settle();
	const int chosen = dock->width();
	ASSERT_GT(chosen, 800);
	window->removeController(wide);
	settle();
	EXPECT_EQ(dock->width(), chosen);
}

// A panel taller than the area, scrolled so that its title lies above the view: its title bar stays at the
// top of the view, over the panel, and its close button there is the widget under the pointer and closes
// the panel. Scrolled back, the bar is at the panel's top again.
TEST_F(PanelArea, ALongPanelScrolledPastItsTitleKeepsItsCloseButtonInView)
{
	ASSERT_NE(window->openAlgorithm("Probe.Algorithm"), nullptr);
	auto owned = std::make_unique<ProbePanel>(&looseAlgorithm, "long");
	owned->setTitle("Long panel");
	// Rows of text, so that a picture shows the bar standing over the panel's content.
	auto* rows = new QVBoxLayout(owned.get());
	for (int i = 1; i <= 40; ++i)
		rows->addWidget(new QLabel(QString("Setting %1").arg(i)));
	owned->setMinimumHeight(1600);
	DefaultControllerDecorator* decorator = window->addController(std::move(owned));
	ASSERT_NE(decorator, nullptr);
	ASSERT_TRUE(QTest::qWaitFor([&] { return titleInView(decorator); }, 5000));
	auto* close = decorator->findChild<QToolButton*>("controllerClose");
	ASSERT_NE(close, nullptr);
	QWidget* viewport = scroll->viewport();
	const auto closeInView = [&]() {
		const QRect button(close->mapTo(viewport, QPoint(0, 0)), close->size());
		return close->isVisible() && viewport->rect().contains(button);
	};

	// The panel's top 400 px above the view, its lower part filling the view.
	// Once the window has scrolled the new panel's title to the top of the view (it does so when the area
	// has grown to hold the panel).
	QScrollBar* scrollBar = scroll->verticalScrollBar();
	ASSERT_TRUE(QTest::qWaitFor([&] { return scrollBar->value() == decorator->y() && scrollBar->maximum() >= decorator->y() + 400; }, 5000))
		<< "scrolled to " << scrollBar->value() << " of " << scrollBar->maximum() << ", the panel at " << decorator->y();
	QTest::qWait(20);
	scroll->verticalScrollBar()->setValue(decorator->y() + 400);
	QTest::qWait(20);
	ASSERT_EQ(scrollBar->value(), decorator->y() + 400);
	EXPECT_TRUE(closeInView()) << "the close button is at " << close->mapTo(viewport, QPoint(0, 0)).y() << " px in a view of "
							   << viewport->height();
	EXPECT_LE(close->mapTo(viewport, QPoint(0, 0)).y(), 4) << "the title bar stands at the top of the view";
	const QPoint centre = close->rect().center();
	EXPECT_EQ(window->childAt(close->mapTo(window.get(), centre)), close) << "the button is covered";
	const std::string dir = std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots";
	std::filesystem::create_directories(dir);
	EXPECT_TRUE(window->grab().save(QString::fromStdString(dir + "/panel-title-kept-in-view.png")));

	// Back at the top, the bar is where the title belongs.
	scroll->verticalScrollBar()->setValue(decorator->y());
	QTest::qWait(20);
	auto* bar = decorator->findChild<QWidget*>("controllerTitleBar");
	ASSERT_NE(bar, nullptr);
	EXPECT_LE(bar->y(), 4);

	scroll->verticalScrollBar()->setValue(decorator->y() + 400);
	QTest::qWait(20);
	QTest::mouseClick(close, Qt::LeftButton, Qt::NoModifier, centre);
	ASSERT_TRUE(QTest::qWaitFor([&] { return window->controllers().size() == 1; }, 5000)) << "the click did not close the panel";
}

// The wheel over a long panel scrolls it past its number boxes and drop-downs: a field that has not been
// clicked into takes no turn (the wheel once changed whatever field passed under the pointer, and gave it
// the focus on the way); once clicked into, the field takes the wheel and the panel stays.
TEST_F(PanelArea, TheWheelScrollsPastFieldsUntilOneIsClickedInto)
{
	ASSERT_NE(window->openAlgorithm("Probe.Algorithm"), nullptr);
	auto owned = std::make_unique<ProbePanel>(&looseAlgorithm, "fields");
	owned->setTitle("Fields");
	auto* rows = new QVBoxLayout(owned.get());
	auto* number = new QSpinBox;
	number->setRange(0, 1000);
	number->setValue(512);
	auto* fraction = new QDoubleSpinBox;
	fraction->setValue(1.5);
	auto* choice = new QComboBox;
	choice->addItems({"Shepp-Logan", "Hamming", "Ram-Lak"});
	for (QWidget* field : std::initializer_list<QWidget*>{number, fraction, choice})
	{
		rows->addWidget(field);
		for (int i = 0; i < 12; ++i)
			rows->addWidget(new QLabel(QString("Setting %1").arg(i)));
	}
	owned->setMinimumHeight(1600);
	DefaultControllerDecorator* decorator = window->addController(std::move(owned));
	ASSERT_NE(decorator, nullptr);
	ASSERT_TRUE(QTest::qWaitFor([&] { return titleInView(decorator); }, 5000));
	QScrollBar* bar = scroll->verticalScrollBar();
	ASSERT_TRUE(QTest::qWaitFor([&] { return bar->value() == decorator->y() && bar->maximum() > decorator->y() + 600; }, 5000));
	QTest::qWait(20);
	window->activateWindow();
	ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
	window->dataView()->setFocus();

	const auto turn = [](QWidget* field, int notches) {
		const QPoint at = field->rect().center();
		QWheelEvent event(at, field->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier,
						  Qt::NoScrollPhase, false);
		QApplication::sendEvent(field, &event);
	};
	for (QWidget* field : std::initializer_list<QWidget*>{number, fraction, choice})
	{
		SCOPED_TRACE(field->metaObject()->className());
		EXPECT_NE(field->focusPolicy(), Qt::WheelFocus) << "the wheel would hand the field the focus on its way past";
		EXPECT_TRUE(field->focusPolicy() & Qt::ClickFocus);
		bar->setValue(field->mapTo(scroll->widget(), QPoint(0, 0)).y() - 20);
		const int scrolled = bar->value();
		turn(field, -2);
		EXPECT_GT(bar->value(), scrolled) << "the panel did not scroll";
		EXPECT_FALSE(field->hasFocus());
	}
	EXPECT_EQ(number->value(), 512);
	EXPECT_EQ(fraction->value(), 1.5);
	EXPECT_EQ(choice->currentIndex(), 0);

	// Clicked into, the field takes the wheel and the panel stays where it is.
	bar->setValue(number->mapTo(scroll->widget(), QPoint(0, 0)).y() - 20);
	QTest::mouseClick(number, Qt::LeftButton);
	ASSERT_TRUE(number->hasFocus());
	const int kept = bar->value();
	turn(number, 3);
	EXPECT_EQ(number->value(), 515);
	EXPECT_EQ(bar->value(), kept);
}
