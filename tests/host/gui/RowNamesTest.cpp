// The names of rows that did not come from a run are apart from every other row too: an object opened
// when a row has its name already (the same file opened twice) is numbered as a result is; a rename in the
// Data list's editor to a name another row has is numbered likewise, and an empty or blank one is refused
// with the old name kept. A rename names the object as well: it counts as unsaved, and a file the row is
// saved into brings the new name back when it is opened.

#include "host/gui/DataModel.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <QLineEdit>
#include <QTest>
#include <QTreeView>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace Ostrelan;

namespace
{
	class RowNames : public testing::Test
	{
	protected:
		void SetUp() override
		{
			dir = testing::TempDir() + "/row-names-" + std::to_string(::getpid());
			std::filesystem::create_directories(dir);
			// One file of an object saved without a name (its row is named after the file), one of an object
			// saved with its own.
			MainWindowBase writer;
			for (const std::string name : {"", "phantom"})
			{
				auto set = std::make_unique<SharedImageSet>();
				set->add(std::unique_ptr<MemImage>(TypedImage<float>::create(4, 3, 2)));
				set->setName(name);
				Data* raw = set.get();
				writer.dataModel()->add(std::move(set), name.empty() ? "reconstruction" : name);
				ASSERT_TRUE(writer.saveFile(path(name.empty() ? "reconstruction.ost" : "phantom.ost"), {raw}));
			}
			window = std::make_unique<MainWindowBase>();
			window->show();
			ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
		}
		void TearDown() override
		{
			window.reset();
			std::filesystem::remove_all(dir);
		}

		QString path(const std::string& file) const { return QString::fromStdString(dir + "/" + file); }
		std::vector<std::string> rowNames() const
		{
			std::vector<std::string> names;
			for (Data* d : window->dataModel()->all())
				names.push_back(window->dataModel()->nameOf(d));
			return names;
		}
		/// Renames the row as the user does: a double click on it, the text typed over the old one, Enter.
		void rename(const Data* data, const QString& text)
		{
			QTreeView* list = window->dataView();
			const QRect row = list->visualRect(window->dataModel()->indexOf(data));
			ASSERT_TRUE(row.isValid());
			QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, row.center());
			QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, row.center());
			QLineEdit* editor = nullptr;
			ASSERT_TRUE(QTest::qWaitFor([&] { return (editor = list->viewport()->findChild<QLineEdit*>()) && editor->isVisible(); }, 5000))
				<< "no editor";
			editor->selectAll();
			QTest::keyClick(editor, Qt::Key_Delete);
			QTest::keyClicks(editor, text);
			QTest::keyClick(editor, Qt::Key_Return);
			ASSERT_TRUE(QTest::qWaitFor([&] { return !list->viewport()->findChild<QLineEdit*>() || !editor->isVisible(); }, 5000))
				<< "the editor stayed open";
		}

		std::string dir;
		std::unique_ptr<MainWindowBase> window;
	};
}

// Opened twice, a file's object gets a numbered row the second time, whether its name came from the file
// (saved without one) or is its own; a file opened once keeps the name it was saved with.
TEST_F(RowNames, AnObjectOpenedWhenItsNameIsTakenIsNumbered)
{
	ASSERT_TRUE(window->openFile(path("reconstruction.ost"))) << window->lastError().toStdString();
	ASSERT_TRUE(window->openFile(path("phantom.ost"))) << window->lastError().toStdString();
	EXPECT_EQ(rowNames(), (std::vector<std::string>{"reconstruction", "phantom"}));
	ASSERT_TRUE(window->openFile(path("reconstruction.ost")));
	ASSERT_TRUE(window->openFile(path("phantom.ost")));
	ASSERT_TRUE(window->openFile(path("phantom.ost")));
	EXPECT_EQ(rowNames(), (std::vector<std::string>{"reconstruction", "phantom", "reconstruction 2", "phantom 2", "phantom 3"}));
}

// Renames in the Data list, one after the other on the same rows: a free name is taken as typed, a name
// another row has is numbered past the rows there are, the row's own name stays as it is, and an empty or
// blank name is refused with the name before it kept.
TEST_F(RowNames, ARenameToATakenNameIsNumberedAndABlankOneRefused)
{
	ASSERT_TRUE(window->openFile(path("reconstruction.ost")));
	ASSERT_TRUE(window->openFile(path("phantom.ost")));
	Data* first = window->dataModel()->dataAt(0);
	Data* second = window->dataModel()->dataAt(1);
	struct Case
	{
		const char* what;
		Data* row;
		QString typed;
		std::vector<std::string> names;
	};
	for (const Case& c : {Case{"a free name", second, "phantom B", {"reconstruction", "phantom B"}},
			 Case{"another row's name", second, "reconstruction", {"reconstruction", "reconstruction 2"}},
			 Case{"its own name", second, "reconstruction 2", {"reconstruction", "reconstruction 2"}},
			 Case{"empty", first, "", {"reconstruction", "reconstruction 2"}},
			 Case{"blank", first, "   ", {"reconstruction", "reconstruction 2"}},
			 Case{"the first row to the name of the second", first, "reconstruction 2", {"reconstruction 2 2", "reconstruction 2"}}})
	{
		SCOPED_TRACE(c.what);
		rename(c.row, c.typed);
		EXPECT_EQ(rowNames(), c.names);
	}
}

// A row renamed and saved alone: the rename counts as unsaved until the save, and the file opened again
// brings the row's new name back, not the file's.
TEST_F(RowNames, ARenamedRowIsUnsavedAndItsFileKeepsTheNewName)
{
	ASSERT_TRUE(window->openFile(path("reconstruction.ost")));
	Data* row = window->dataModel()->dataAt(0);
	EXPECT_TRUE(window->unsavedData().empty()) << "a file just opened";
	rename(row, "renamed");
	ASSERT_EQ(rowNames(), std::vector<std::string>{"renamed"});
	EXPECT_EQ(window->unsavedData(), std::vector<Data*>{row}) << "a rename alone counts as saved";
	ASSERT_TRUE(window->saveFile(path("rn2.ost"), {row})) << window->lastError().toStdString();
	EXPECT_TRUE(window->unsavedData().empty());

	MainWindowBase reader;
	ASSERT_TRUE(reader.openFile(path("rn2.ost"))) << reader.lastError().toStdString();
	ASSERT_EQ(reader.dataModel()->size(), 1);
	EXPECT_EQ(reader.dataModel()->nameOf(reader.dataModel()->dataAt(0)), "renamed");
}
