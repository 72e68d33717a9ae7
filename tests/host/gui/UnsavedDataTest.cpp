// Closing the main window with data that are in no file: the user's close (File › Quit, the window's close
// button) lists them and offers Save, Discard and Cancel; data opened from a file and unchanged, or saved
// with File › Save, are not listed; the program's own close asks nothing. The question is answered here
// as a person would, by a click on its button once it shows.

#include "host/gui/DataModel.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/QtHelpers.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpontaneKeyEvent>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace Ostrelan;

namespace
{
	std::unique_ptr<SharedImageSet> makeSet(const std::string& name, float value)
	{
		auto set = std::make_unique<SharedImageSet>();
		auto image = TypedImage<float>::create(4, 3, 2);
		auto* p = static_cast<float*>(image->data());
		for (size_t i = 0; i < 4 * 3 * 2; ++i)
			p[i] = value + float(i);
		set->add(std::unique_ptr<MemImage>(std::move(image)));
		set->setName(name);
		return set;
	}

	std::vector<std::string> namesOf(const MainWindowBase& window, const std::vector<Data*>& data)
	{
		std::vector<std::string> names;
		for (const Data* d : data)
			names.push_back(window.dataModel()->nameOf(d));
		return names;
	}

	class UnsavedData : public testing::Test
	{
	protected:
		void SetUp() override
		{
			dir = testing::TempDir() + "/unsaved-data-" + std::to_string(::getpid());
			std::filesystem::create_directories(dir);
			// A file to open: one set, written by a window of its own.
			{
				MainWindowBase writer;
				auto set = makeSet("scan", 0.f);
				Data* raw = set.get();
				writer.dataModel()->add(std::move(set));
				ASSERT_TRUE(writer.saveFile(QString::fromStdString(dir + "/scan.ost"), {raw}));
			}
			window = std::make_unique<MainWindowBase>();
			window->createFileMenu();
			window->show();
			ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
			ASSERT_TRUE(window->openFile(QString::fromStdString(dir + "/scan.ost"))) << window->lastError().toStdString();
			scan = dynamic_cast<SharedImageSet*>(window->dataModel()->dataAt(0));
			ASSERT_NE(scan, nullptr);
		}
		void TearDown() override
		{
			QtHelpers::setDialogAnswerSource({});
			window.reset();
			std::filesystem::remove_all(dir);
		}

		/// A result as a run or a panel adds it.
		Data* addResult(const std::string& name, float value)
		{
			auto set = makeSet(name, value);
			Data* raw = set.get();
			window->dataModel()->add(std::move(set));
			return raw;
		}

		QAction* quitAction() const
		{
			for (QAction* action : window->fileMenu()->actions())
				if (action->text().remove('&') == "Quit")
					return action;
			return nullptr;
		}

		/// Clicks the question's button of that name once the question shows; the question's text is kept.
		void answerWith(const QString& button)
		{
			asked.reset();
			auto* poll = new QTimer(window.get());
			QObject::connect(poll, &QTimer::timeout, poll, [this, poll, button]() {
				auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
				if (!box || box->objectName() != "unsavedDataQuestion")
					return;
				poll->deleteLater();
				poll->stop();
				asked = box->text() + "\n" + box->informativeText();
				if (QPushButton* b = box->findChild<QPushButton*>(button))
					QTest::mouseClick(b, Qt::LeftButton);
				else
					box->reject();
			});
			poll->start(10);
		}

		std::string dir;
		std::unique_ptr<MainWindowBase> window;
		SharedImageSet* scan = nullptr;
		std::optional<QString> asked;
	};
}

// What counts as unsaved: a result, and data changed after they were opened or saved; data opened and
// unchanged, and a result saved with File › Save, do not.
TEST_F(UnsavedData, ResultsAndChangedDataAreUnsavedOpenedAndSavedDataAreNot)
{
	EXPECT_TRUE(window->unsavedData().empty()) << "a file just opened";
	Data* first = addResult("Reconstruction", 10.f);
	Data* second = addResult("HU Calibration", 20.f);
	EXPECT_EQ(namesOf(*window, window->unsavedData()), (std::vector<std::string>{"Reconstruction", "HU Calibration"}));

	ASSERT_TRUE(window->saveFile(QString::fromStdString(dir + "/first.ost"), {first}));
	EXPECT_EQ(window->unsavedData(), std::vector<Data*>{second});

	// Changed in place after opening and after saving: unsaved again.
	static_cast<float*>(scan->mem(0)->data())[0] = 99.f;
	static_cast<float*>(static_cast<SharedImageSet*>(first)->mem(0)->data())[3] = -1.f;
	EXPECT_EQ(window->unsavedData(), (std::vector<Data*>{scan, first, second}));
}

// File › Quit with unsaved results asks once, naming them: Cancel keeps the window and the data, Save with
// its file dialog cancelled too, Save with a file writes every unsaved item into it and closes, Discard
// closes without writing. With nothing unsaved Quit closes at once; the program's own close never asks.
TEST_F(UnsavedData, QuitAsksToSaveDiscardOrCancel)
{
	QAction* quit = quitAction();
	ASSERT_NE(quit, nullptr);
	addResult("Reconstruction", 10.f);
	addResult("Reconstruction (before Ring Artifact Reduction)", 20.f);

	answerWith("cancel");
	quit->trigger();
	ASSERT_TRUE(asked.has_value()) << "no question";
	EXPECT_TRUE(asked->contains("Reconstruction (before Ring Artifact Reduction)")) << asked->toStdString();
	EXPECT_TRUE(asked->contains("2 item(s)")) << asked->toStdString();
	EXPECT_FALSE(asked->contains("scan")) << "data opened and unchanged are listed: " << asked->toStdString();
	EXPECT_TRUE(window->isVisible());
	EXPECT_EQ(window->dataModel()->size(), 3);

	// Save, then the file dialog cancelled: still open, nothing written.
	int dialogs = 0;
	QString path;
	QtHelpers::setDialogAnswerSource([&](const QtHelpers::DialogRequest&) {
		++dialogs;
		return path;
	});
	answerWith("save");
	quit->trigger();
	EXPECT_TRUE(asked.has_value());
	EXPECT_EQ(dialogs, 1);
	EXPECT_TRUE(window->isVisible());

	// Save into a file: both results are written, the window closes.
	const std::string saved = dir + "/results.ost";
	path = QString::fromStdString(saved);
	answerWith("save");
	quit->trigger();
	EXPECT_TRUE(asked.has_value());
	EXPECT_FALSE(window->isVisible());
	EXPECT_TRUE(window->unsavedData().empty());
	{
		MainWindowBase reader;
		ASSERT_TRUE(reader.openFile(path)) << reader.lastError().toStdString();
		EXPECT_EQ(reader.dataModel()->size(), 2);
	}

	// Shown again with a new result: Discard closes without a file.
	window->show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
	addResult("Radon Transform", 30.f);
	dialogs = 0;
	answerWith("discard");
	quit->trigger();
	EXPECT_TRUE(asked.has_value());
	EXPECT_EQ(dialogs, 0);
	EXPECT_FALSE(window->isVisible());

	// The window's close button (a spontaneous close event) asks as Quit does.
	window->show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
	answerWith("cancel");
	{
		QCloseEvent event;
		QSpontaneKeyEvent::setSpontaneous(&event);
		QApplication::instance()->notify(window.get(), &event);
		EXPECT_FALSE(event.isAccepted());
	}
	EXPECT_TRUE(asked.has_value());
	EXPECT_TRUE(window->isVisible());

	// The program's own close does not ask (a test or a script never waits for an answer).
	asked.reset();
	window->close();
	QCoreApplication::processEvents();
	EXPECT_FALSE(window->isVisible());
	EXPECT_FALSE(asked.has_value());

	// Nothing unsaved: Quit closes without a question.
	window->show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
	while (window->dataModel()->size() > 1)
		window->dataModel()->remove(window->dataModel()->dataAt(1));
	quit->trigger();
	QCoreApplication::processEvents();
	EXPECT_FALSE(window->isVisible());
}

// A panel's edit of data that leaves their values as they were (a scan's geometry lives in its metadata)
// is reported: the message is logged as information and shown, the data count as unsaved and File › Quit
// names them, until they are saved. A message about no data changes nothing's state.
TEST_F(UnsavedData, AnEditThatLeavesTheValuesCountsAsUnsavedUntilSaved)
{
	QAction* quit = quitAction();
	ASSERT_NE(quit, nullptr);
	window->reportEdit(nullptr, "Panel changed the geometry of \"simulation\": angleTilt from 0 to 5");
	EXPECT_TRUE(window->unsavedData().empty());
	EXPECT_TRUE(QTest::qWaitFor([&] { return window->logView()->toPlainText().contains("[info] GUI.MainWindow: Panel changed the geometry of \"simulation\""); }, 5000))
		<< "the message never reached the log view: " << window->logView()->toPlainText().toStdString();

	window->reportEdit(scan, "Panel changed the geometry of \"scan\": angleTilt from 0 to 5");
	EXPECT_EQ(window->unsavedData(), std::vector<Data*>{scan});
	EXPECT_EQ(window->statusBar()->currentMessage(), "Panel changed the geometry of \"scan\": angleTilt from 0 to 5");
	answerWith("cancel");
	quit->trigger();
	ASSERT_TRUE(asked.has_value()) << "no question";
	EXPECT_TRUE(asked->contains("scan")) << asked->toStdString();
	EXPECT_TRUE(window->isVisible());

	ASSERT_TRUE(window->saveFile(QString::fromStdString(dir + "/edited.ost"), {scan}));
	EXPECT_TRUE(window->unsavedData().empty());
}
