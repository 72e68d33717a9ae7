// The generic parameter panel: the widget each kind of setting gets, edits written once, changes made
// in code shown without widget signals, unreadable texts refused, nested blocks as group boxes and a
// rebuild when the configuration's structure changes.

#include "tests/common/LogCapture.h"

#include "host/core/Filesystem.h"
#include "host/core/ParamType.h"
#include "host/core/Parameter.h"
#include "host/core/ParameterDescription.h"
#include "host/core/Properties.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/QtHelpers.h"
#include "host/gui/SettingFields.h"
#include "host/lib/Algorithm.h"
#include "host/lib/DataList.h"

#include <Eigen/Core>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace Ostrelan;

namespace
{
	namespace PD = PropertiesDetail;

	/// One setting of every kind the panel knows, plus a nested block written without typed parameters.
	class SettingsAlgorithm : public Algorithm
	{
	public:
		SettingsAlgorithm()
		{
			setFactoryInfo(FactoryInfo("Test.Settings", "Tests;Settings", DataList()));
			flag.setAttribute("label", "Flag it");
			count.setMinMax(1, 10);
			scale.setMinMax(0.0, 2.0);
			scale.setAttribute("decimals", "3");
			scale.setAttribute("suffix", " mm");
			mode.setParamType(PD::TypeChoice);
			mode.setAttribute("values", "Low, Mid, High");
			mode.setAttribute("keys", "10, 20, 30");
			method.setParamType(PD::TypeStringChoice);
			method.setAttribute("values", "A, B, C");
			file.setParamType(PD::TypeFilePath);
			file.setAttribute("filter", "Text (*.txt)");
			folder.setAttribute("type", "OpenDirectory");
			secret.setAttribute("hidden", "true");
			fixed.setAttribute("read-only", "true");
			off.setAttribute("enabled", "false");
		}
		void compute() override
		{
			if (during)
				during();
			setStatus(Success);
		}

		void configuration(Properties* p) const override
		{
			Algorithm::configuration(p);
			if (!p)
				return;
			Properties* inner = p->subProperties("Inner", true);
			inner->setAttributes({{"label", "Inner settings"}, {"collapsible", "true"}});
			inner->setParam("depth", depth);
			inner->setParamType("depth", PD::TypeInt);
			inner->subProperties("Deeper", true)->setParam("factor", factor);
			p->subProperties("Secret", true)->setAttributes({{"hidden", "true"}});
			p->subProperties("Secret")->setParam("code", 7);
			if (withExtra)
				p->subProperties("Extra", true)->setParam("gain", 1.5);
		}
		void configure(const Properties* p) override
		{
			Algorithm::configure(p);
			if (!p)
				return;
			if (const Properties* inner = p->subProperties("Inner"))
			{
				int d = depth;
				// Depths beyond 100 are refused: the old value stays.
				if (inner->param("depth", d) && d <= 100 && d != depth)
				{
					depth = d;
					++depthWrites;
				}
				if (const Properties* deeper = inner->subProperties("Deeper"))
					deeper->param("factor", factor);
			}
		}

		Parameter<bool> flag{"flag", false, this};
		Parameter<int> count{"count", 5, this};
		Parameter<double> scale{"scale", 0.5, this};
		Parameter<int> mode{"mode", 20, this};
		Parameter<std::string> method{"method", "B", this};
		Parameter<Filesystem::Path> file{"file", Filesystem::Path("/tmp/a.txt"), this};
		Parameter<std::string> folder{"folder", "/tmp", this};
		Parameter<Eigen::Vector3d> origin{"origin", Eigen::Vector3d(1, 2, 3), this};
		Parameter<Eigen::Vector2i> size{"size", Eigen::Vector2i(4, 5), this};
		Parameter<std::optional<int>> limit{"limit", std::nullopt, this};
		Parameter<Eigen::Matrix4d> matrix{"matrix", Eigen::Matrix4d::Identity(), this};
		Parameter<std::string> name{"name", "plain", this};
		Parameter<int> secret{"secret", 1, this};
		Parameter<double> fixed{"fixed", 2.0, this};
		Parameter<int> off{"off", 3, this};
		int depth = 4;
		int depthWrites = 0;
		double factor = 0.25;
		bool withExtra = false;
		/// Called by compute (on the run's worker thread).
		std::function<void()> during;
	};

	class ParameterPanel : public testing::Test
	{
	protected:
		void SetUp() override
		{
			window = std::make_unique<MainWindowBase>();
			auto owned = std::make_unique<DefaultAlgorithmController>(&algorithm, "Settings", true, true);
			panel = owned.get();
			panel->setMainWindow(window.get());
			panel->init();
			window->addController(std::move(owned));
			window->show();
			ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
		}
		void TearDown() override { window.reset(); }

		template <typename W>
		W* editor(const std::string& key)
		{
			QWidget* w = panel->editorOf(key);
			return w ? qobject_cast<W*>(w) : nullptr;
		}
		template <typename W>
		W* part(const std::string& name)
		{
			return panel->findChild<W*>(QString::fromStdString(name));
		}
		QString labelOf(const std::string& key)
		{
			auto* label = panel->findChild<QLabel*>(QString::fromStdString("label:" + key));
			return label ? label->text() : QString("<none>");
		}

		SettingsAlgorithm algorithm; // outlives the window, which destroys the panel first
		std::unique_ptr<MainWindowBase> window;
		DefaultAlgorithmController* panel = nullptr;
	};

	QStringList itemsOf(QComboBox* box)
	{
		QStringList items;
		for (int i = 0; i < box->count(); ++i)
			items << box->itemText(i);
		return items;
	}
}

TEST_F(ParameterPanel, EachKindOfSettingGetsItsWidget)
{
	struct Row
	{
		std::string key;
		const char* widgetClass;
		QString label;
		bool enabled;
	};
	const std::vector<Row> rows = {
		{"flag", "QCheckBox", "Flag it", true},
		{"count", "QSpinBox", "count", true},
		{"scale", "QDoubleSpinBox", "scale", true},
		{"mode", "QComboBox", "mode", true},
		{"method", "QComboBox", "method", true},
		{"file", "QWidget", "file", true},       // line edit + browse button
		{"folder", "QWidget", "folder", true},   // the "type" attribute makes it a path
		{"origin", "QWidget", "origin", true},   // row of three double spin boxes
		{"size", "QWidget", "size", true},       // row of two spin boxes
		{"limit", "QWidget", "limit", true},     // check box + spin box
		{"matrix", "QPlainTextEdit", "matrix", true}, // the stored text, wrapped to be read whole
		{"name", "QLineEdit", "name", true},
		{"fixed", "QDoubleSpinBox", "fixed", false},
		{"off", "QSpinBox", "off", false},
		{"Inner/depth", "QSpinBox", "depth", true}, // type code int in a block without typed parameters
		{"Inner/Deeper/factor", "QDoubleSpinBox", "factor", true},
	};
	for (const Row& r : rows)
	{
		QWidget* w = panel->editorOf(r.key);
		ASSERT_NE(w, nullptr) << r.key;
		EXPECT_STREQ(w->metaObject()->className(), r.widgetClass) << r.key;
		EXPECT_EQ(labelOf(r.key), r.label) << r.key;
		EXPECT_EQ(w->isEnabled(), r.enabled) << r.key;
	}
	// Hidden settings and blocks have no widget.
	EXPECT_EQ(panel->editorOf("secret"), nullptr);
	EXPECT_EQ(panel->editorOf("Secret/code"), nullptr);
	EXPECT_EQ(panel->groupOf("Secret"), nullptr);

	// Ranges, decimals, suffix.
	auto* count = editor<QSpinBox>("count");
	EXPECT_EQ(count->minimum(), 1);
	EXPECT_EQ(count->maximum(), 10);
	EXPECT_EQ(count->value(), 5);
	auto* scale = editor<QDoubleSpinBox>("scale");
	EXPECT_DOUBLE_EQ(scale->minimum(), 0.0);
	EXPECT_DOUBLE_EQ(scale->maximum(), 2.0);
	EXPECT_EQ(scale->decimals(), 3);
	EXPECT_EQ(scale->suffix(), " mm");
	EXPECT_DOUBLE_EQ(scale->value(), 0.5);
	// Choices in list order; the stored code of "Mid" is 20.
	auto* mode = editor<QComboBox>("mode");
	EXPECT_EQ(itemsOf(mode), QStringList({"Low", "Mid", "High"}));
	EXPECT_EQ(mode->currentText(), "Mid");
	EXPECT_EQ(mode->currentData().toString(), "20");
	auto* method = editor<QComboBox>("method");
	EXPECT_EQ(itemsOf(method), QStringList({"A", "B", "C"}));
	EXPECT_EQ(method->currentText(), "B");
	// Paths: the line edit shows the path, the browse button is there.
	EXPECT_EQ(part<QLineEdit>("file:edit")->text(), "/tmp/a.txt");
	EXPECT_NE(part<QToolButton>("file:browse"), nullptr);
	EXPECT_NE(part<QToolButton>("folder:browse"), nullptr);
	// Vectors: one spin box per component, of the component's type.
	ASSERT_NE(part<QDoubleSpinBox>("origin:2"), nullptr);
	EXPECT_DOUBLE_EQ(part<QDoubleSpinBox>("origin:2")->value(), 3.0);
	EXPECT_EQ(part<QDoubleSpinBox>("origin:3"), nullptr);
	ASSERT_NE(part<QSpinBox>("size:1"), nullptr);
	EXPECT_EQ(part<QSpinBox>("size:1")->value(), 5);
	// The optional: unset, its value box disabled.
	auto* limitSet = part<QCheckBox>("limit:set");
	ASSERT_NE(limitSet, nullptr);
	EXPECT_FALSE(limitSet->isChecked());
	EXPECT_FALSE(panel->editorOf("limit")->findChild<QSpinBox*>()->isEnabled());
	EXPECT_EQ(editor<QPlainTextEdit>("matrix")->toPlainText().split(' ', Qt::SkipEmptyParts).size(), 16);

	// Blocks: group boxes titled with their label, collapsible where the block says so, nested.
	auto* inner = qobject_cast<QGroupBox*>(panel->groupOf("Inner"));
	ASSERT_NE(inner, nullptr);
	EXPECT_EQ(inner->title(), "Inner settings");
	EXPECT_TRUE(inner->isCheckable());
	auto* deeper = qobject_cast<QGroupBox*>(panel->groupOf("Inner/Deeper"));
	ASSERT_NE(deeper, nullptr);
	EXPECT_EQ(deeper->title(), "Deeper");
	EXPECT_FALSE(deeper->isCheckable());
	EXPECT_TRUE(inner->isAncestorOf(deeper));
	EXPECT_TRUE(inner->isAncestorOf(panel->editorOf("Inner/depth")));
	// Collapsing hides the block's widgets without disabling them.
	QWidget* depth = panel->editorOf("Inner/depth");
	EXPECT_TRUE(depth->isVisible());
	inner->setChecked(false);
	EXPECT_FALSE(depth->isVisible());
	inner->setChecked(true);
	EXPECT_TRUE(depth->isVisible());
	EXPECT_TRUE(depth->isEnabled());
	EXPECT_EQ(panel->buildCount(), 1);
}

// Every widget writes its setting exactly once per edit; a change made in code reaches the widget
// without any widget signal.
TEST_F(ParameterPanel, EditsAreWrittenOnceAndCodeChangesComeBackSilently)
{
	struct Case
	{
		const char* name;
		ParameterBase* parameter;
		std::function<void()> edit;             // as a user would
		std::function<bool()> written;          // the algorithm holds the edit
		std::function<void()> setInCode;        // another value, set on the parameter
		std::function<bool()> shown;            // the widget shows it
		std::function<QObject*()> signalSource; // the widget whose signals must stay quiet
		const char* signal;
	};
	SettingsAlgorithm& a = algorithm;
	const std::vector<Case> cases = {
		{"flag", &a.flag, [&] { QCheckBox* box = editor<QCheckBox>("flag");
			 QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2)); }, [&] { return a.flag.value(); },
		 [&] { a.flag = false; }, [&] { return !editor<QCheckBox>("flag")->isChecked(); }, [&] { return editor<QCheckBox>("flag"); },
		 SIGNAL(toggled(bool))},
		{"count", &a.count, [&] { editor<QSpinBox>("count")->stepUp(); }, [&] { return a.count.value() == 6; },
		 [&] { a.count = 9; }, [&] { return editor<QSpinBox>("count")->value() == 9; }, [&] { return editor<QSpinBox>("count"); },
		 SIGNAL(valueChanged(int))},
		{"scale", &a.scale, [&] { editor<QDoubleSpinBox>("scale")->setValue(1.25); }, [&] { return a.scale.value() == 1.25; },
		 [&] { a.scale = 0.125; }, [&] { return editor<QDoubleSpinBox>("scale")->value() == 0.125; },
		 [&] { return editor<QDoubleSpinBox>("scale"); }, SIGNAL(valueChanged(double))},
		{"mode", &a.mode, [&] { editor<QComboBox>("mode")->setCurrentIndex(2); }, [&] { return a.mode.value() == 30; },
		 [&] { a.mode = 10; }, [&] { return editor<QComboBox>("mode")->currentText() == "Low"; },
		 [&] { return editor<QComboBox>("mode"); }, SIGNAL(currentIndexChanged(int))},
		{"method", &a.method, [&] { editor<QComboBox>("method")->setCurrentIndex(0); }, [&] { return a.method.value() == "A"; },
		 [&] { a.method = std::string("C"); }, [&] { return editor<QComboBox>("method")->currentText() == "C"; },
		 [&] { return editor<QComboBox>("method"); }, SIGNAL(currentIndexChanged(int))},
		{"origin", &a.origin, [&] { part<QDoubleSpinBox>("origin:1")->setValue(-7.5); },
		 [&] { return a.origin.value() == Eigen::Vector3d(1, -7.5, 3); }, [&] { a.origin = Eigen::Vector3d(0, 0, 9); },
		 [&] { return part<QDoubleSpinBox>("origin:2")->value() == 9.0 && part<QDoubleSpinBox>("origin:0")->value() == 0.0; },
		 [&] { return part<QDoubleSpinBox>("origin:2"); }, SIGNAL(valueChanged(double))},
		{"size", &a.size, [&] { part<QSpinBox>("size:0")->setValue(8); }, [&] { return a.size.value() == Eigen::Vector2i(8, 5); },
		 [&] { a.size = Eigen::Vector2i(2, 3); }, [&] { return part<QSpinBox>("size:1")->value() == 3; },
		 [&] { return part<QSpinBox>("size:1"); }, SIGNAL(valueChanged(int))},
		{"limit", &a.limit, [&] { QTest::mouseClick(part<QCheckBox>("limit:set"), Qt::LeftButton); },
		 [&] { return a.limit.value().has_value(); }, [&] { a.limit = std::optional<int>(); },
		 [&] { return !part<QCheckBox>("limit:set")->isChecked(); }, [&] { return part<QCheckBox>("limit:set"); },
		 SIGNAL(toggled(bool))},
		{"name", &a.name,
		 [&] {
			 QLineEdit* e = editor<QLineEdit>("name");
			 e->selectAll();
			 QTest::keyClicks(e, "typed");
			 QTest::keyClick(e, Qt::Key_Return);
		 },
		 [&] { return a.name.value() == "typed"; }, [&] { a.name = std::string("from code"); },
		 [&] { return editor<QLineEdit>("name")->text() == "from code"; }, [&] { return editor<QLineEdit>("name"); },
		 SIGNAL(textChanged(QString))},
		{"file", &a.file,
		 [&] {
			 QtHelpers::setDialogAnswerSource([](const QtHelpers::DialogRequest& r) {
				 EXPECT_EQ(r.key, "Test.Settings/file");
				 EXPECT_EQ(r.filter, "Text (*.txt)");
				 return QString("/tmp/chosen.txt");
			 });
			 QTest::mouseClick(part<QToolButton>("file:browse"), Qt::LeftButton);
			 QtHelpers::setDialogAnswerSource({});
		 },
		 [&] { return a.file.value().string() == "/tmp/chosen.txt"; }, [&] { a.file = Filesystem::Path("/tmp/b.txt"); },
		 [&] { return part<QLineEdit>("file:edit")->text() == "/tmp/b.txt"; }, [&] { return part<QLineEdit>("file:edit"); },
		 SIGNAL(textChanged(QString))},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		int changes = 0;
		auto connection = c.parameter->signalValueChanged.connect(nullptr, [&changes]() { ++changes; });
		c.edit();
		EXPECT_EQ(changes, 1);
		EXPECT_TRUE(c.written());
		QCoreApplication::processEvents();

		QSignalSpy spy(c.signalSource(), c.signal);
		c.setInCode();
		EXPECT_FALSE(c.shown()) << "shown before the event loop turned";
		QCoreApplication::processEvents();
		EXPECT_TRUE(c.shown());
		EXPECT_EQ(spy.count(), 0);
		connection->disconnect();
	}
	EXPECT_EQ(panel->buildCount(), 1);
}

// Settings changed in code just before Compute are shown while the run goes, not only once it is over:
// the refresh the change schedules is done as the run starts (it would wait for the run's end).
TEST_F(ParameterPanel, SettingsChangedInCodeBeforeARunAreShownDuringIt)
{
	algorithm.mode = 10;
	algorithm.count = 7;
	// The run goes on until the GUI thread has looked at the panel, or for at most ten seconds.
	std::atomic<bool> looked{false};
	algorithm.during = [&looked] {
		for (int i = 0; i < 2000 && !looked; ++i)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
	};
	QString shownMode;
	int shownCount = -1;
	QTimer watch;
	watch.setInterval(5);
	QObject::connect(&watch, &QTimer::timeout, [&] {
		if (looked || window->runningAlgorithm() != &algorithm)
			return;
		shownMode = editor<QComboBox>("mode")->currentText();
		shownCount = editor<QSpinBox>("count")->value();
		looked = true;
	});
	watch.start();
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	watch.stop();
	algorithm.during = nullptr;
	ASSERT_TRUE(looked) << "the panel was not seen during the run";
	EXPECT_EQ(shownMode, "Low");
	EXPECT_EQ(shownCount, 7);
}

// A text that does not read as the setting's type never reaches the algorithm: it is refused with a
// message and the old text comes back. A value the algorithm itself refuses is reported the same way.
TEST_F(ParameterPanel, UnreadableOrRefusedValuesAreReportedAndUndone)
{
	auto* matrix = editor<QPlainTextEdit>("matrix");
	ASSERT_NE(matrix, nullptr);
	const QString before = matrix->toPlainText();
	int changes = 0;
	auto connection = algorithm.matrix.signalValueChanged.connect(nullptr, [&changes]() { ++changes; });
	matrix->selectAll();
	QTest::keyClicks(matrix, "1 2 3");
	QTest::keyClick(matrix, Qt::Key_Return);
	EXPECT_EQ(changes, 0);
	EXPECT_EQ(algorithm.matrix.value(), Eigen::Matrix4d::Identity());
	EXPECT_EQ(matrix->toPlainText(), before);
	EXPECT_TRUE(panel->lastMessage().contains("\"1 2 3\" is not a valid value for matrix")) << panel->lastMessage().toStdString();
	connection->disconnect();

	// Depths beyond 100 are refused by the algorithm: reported, the widget shows what it kept.
	auto* depth = editor<QSpinBox>("Inner/depth");
	depth->setValue(50);
	EXPECT_EQ(algorithm.depth, 50);
	EXPECT_EQ(algorithm.depthWrites, 1);
	depth->setValue(500);
	EXPECT_EQ(algorithm.depth, 50);
	EXPECT_EQ(depth->value(), 50);
	EXPECT_TRUE(panel->lastMessage().contains("refused \"500\"")) << panel->lastMessage().toStdString();
	EXPECT_TRUE(window->statusBar()->currentMessage().contains("refused"));
}

// The fields check a value as the command line and settings files do, with the description's one check:
// NaN, either infinity and numbers beyond the range are refused with the same reason, in a number box, a
// vector, a matrix typed as text and a nested block's field alike; the setting keeps its value and the
// field shows it again. The ends of the range are taken.
TEST_F(ParameterPanel, NumberFieldsRefuseNaNInfinityAndValuesOutOfRangeAsTheCommandLineDoes)
{
	Properties configuration;
	algorithm.configuration(&configuration);
	const std::vector<const ParameterBase*> typed(algorithm.parameters().begin(), algorithm.parameters().end());
	struct Case
	{
		std::string key;
		std::string value;
	};
	const Case refused[] = {{"scale", "nan"}, {"scale", "inf"}, {"scale", "-inf"}, {"scale", "2.5"}, {"scale", "-0.5"},
							{"count", "11"}, {"count", "0"}, {"origin", "0 0 inf"}, {"origin", "nan 0 0"},
							{"matrix", "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 inf"}, {"Inner/depth", "nan"}};
	for (const Case& c : refused)
	{
		SCOPED_TRACE(c.key + "=" + c.value);
		std::string before, why;
		configuration.param(c.key, before);
		const std::optional<ParameterDescription> d = describeParameter(configuration, c.key, typed);
		ASSERT_TRUE(d);
		const ParameterBase* own = nullptr;
		for (const ParameterBase* p : typed)
			if (p->name() == c.key)
				own = p;
		EXPECT_FALSE(d->check(c.value, own, why)) << "the description takes it";
		EXPECT_FALSE(panel->writeParameter(c.key, c.value));
		EXPECT_TRUE(panel->lastMessage().contains(QString::fromStdString(why))) << panel->lastMessage().toStdString() << "\n" << why;
		Properties after;
		algorithm.configuration(&after);
		std::string kept;
		after.param(c.key, kept);
		EXPECT_EQ(kept, before);
	}
	for (const Case& c : {Case{"scale", "2"}, Case{"scale", "0"}, Case{"count", "10"}, Case{"count", "1"}, Case{"origin", "0 0 1e300"}})
		EXPECT_TRUE(panel->writeParameter(c.key, c.value)) << c.key << "=" << c.value << ": " << panel->lastMessage().toStdString();
	EXPECT_EQ(algorithm.count.value(), 1);
	EXPECT_EQ(algorithm.origin.value(), Eigen::Vector3d(0, 0, 1e300));

	// Typed into the matrix's field: refused, and the field shows the matrix again.
	auto* matrix = editor<QPlainTextEdit>("matrix");
	ASSERT_NE(matrix, nullptr);
	const QString shown = matrix->toPlainText();
	matrix->selectAll();
	QTest::keyClicks(matrix, "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 -inf");
	QTest::keyClick(matrix, Qt::Key_Return);
	EXPECT_EQ(algorithm.matrix.value(), Eigen::Matrix4d::Identity());
	EXPECT_EQ(matrix->toPlainText(), shown);
	EXPECT_TRUE(panel->lastMessage().contains("is infinite")) << panel->lastMessage().toStdString();
}

// A number typed below a box's lowest value is a text Qt keeps only part way: on Return or when the field
// is left it puts the old value back without a word. The panel says why, with the reason a written value
// gets, and the setting keeps its value; the range's ends typed are taken without a word.
TEST_F(ParameterPanel, ANumberTypedOutOfRangeIsReportedWhenTheBoxPutsTheOldValueBack)
{
	auto* count = editor<QSpinBox>("count");
	ASSERT_NE(count, nullptr);
	const auto type = [&](const char* text, bool leave) {
		count->setFocus();
		count->selectAll();
		QTest::keyClicks(count, text);
		if (leave)
			editor<QDoubleSpinBox>("scale")->setFocus();
		else
			QTest::keyClick(count, Qt::Key_Return);
		QCoreApplication::processEvents();
	};
	window->show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

	for (bool leave : {false, true})
	{
		SCOPED_TRACE(leave ? "field left" : "Return");
		window->statusBar()->clearMessage();
		type("0", leave);
		EXPECT_EQ(algorithm.count.value(), 5);
		EXPECT_EQ(count->value(), 5);
		const QString said = window->statusBar()->currentMessage();
		EXPECT_TRUE(said.startsWith("\"0\" is not a valid value for count")) << said.toStdString();
	}

	// The ends of the range are taken without a word.
	window->statusBar()->clearMessage();
	type("1", false);
	EXPECT_EQ(algorithm.count.value(), 1);
	type("10", true);
	EXPECT_EQ(algorithm.count.value(), 10);
	EXPECT_EQ(window->statusBar()->currentMessage(), "");
}

// The same for a purpose-built panel's field limited to a setting: the number it puts back is refused in the
// log with the command line's reason, once; the ends typed are taken without a word.
TEST_F(ParameterPanel, ANumberTypedOutOfRangeInAPurposeBuiltFieldIsRefusedInTheLog)
{
	QSpinBox field(window.get());
	field.setValue(5);
	SettingFields::limit(field, algorithm, "count");
	SettingFields::limit(field, algorithm, "count"); // panels limit their fields again on every refresh
	QLineEdit other(window.get());
	other.move(0, 40);
	window->show();
	field.show();
	other.show();
	window->activateWindow();
	ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
	std::string why;
	ASSERT_FALSE(SettingFields::check(algorithm, "count", "0", &why));
	const auto type = [&](const char* text, bool leave) {
		field.setFocus();
		field.selectAll();
		QTest::keyClicks(&field, text);
		if (leave)
			QTest::keyClick(&field, Qt::Key_Tab);
		else
			QTest::keyClick(&field, Qt::Key_Return);
		QCoreApplication::processEvents();
	};
	for (bool leave : {false, true})
	{
		SCOPED_TRACE(leave ? "field left" : "Return");
		field.setValue(5);
		TestSupport::LogCapture log;
		type("0", leave);
		EXPECT_EQ(field.value(), 5);
		EXPECT_EQ(log.count(3, "GUI.Panel", "\"0\" is not a valid value for count: " + why + "; the field keeps 5"), 1);
		EXPECT_EQ(log.records.size(), size_t(1));
	}
	TestSupport::LogCapture log;
	type("1", false);
	EXPECT_EQ(field.value(), 1);
	type("10", true);
	EXPECT_EQ(field.value(), 10);
	EXPECT_TRUE(log.records.empty());
}

// A change of the configuration's structure (a block appears) rebuilds the widgets once; a change of
// values only does not.
TEST_F(ParameterPanel, AStructureChangeRebuildsThePanelOnce)
{
	QSignalSpy rebuilt(panel, &DefaultAlgorithmController::parametersRebuilt);
	algorithm.count = 7;
	algorithm.scale = 1.0;
	QCoreApplication::processEvents();
	EXPECT_EQ(rebuilt.count(), 0);
	algorithm.withExtra = true;
	algorithm.count = 8;
	algorithm.scale = 1.5;
	algorithm.mode = 10;
	QCoreApplication::processEvents();
	EXPECT_EQ(rebuilt.count(), 1);
	ASSERT_NE(panel->groupOf("Extra"), nullptr);
	EXPECT_EQ(editor<QSpinBox>("count")->value(), 8);
	EXPECT_NE(panel->editorOf("Extra/gain"), nullptr);
}
