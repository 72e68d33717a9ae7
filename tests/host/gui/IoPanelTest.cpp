// The file panel: a location chooser in place of the "location" setting, file or folder and open or
// save as the algorithm says, and a compute that loads into the data model or saves.

#include "host/gui/DataModel.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/IoController.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/QtHelpers.h"
#include "host/lib/AlgorithmFactory.h"
#include "host/lib/Data.h"
#include "host/lib/DataList.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/IoAlgorithm.h"

#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace Ostrelan;

namespace
{
	/// Loads a ".txt" file as one object named after the file's first line.
	class TextLoader : public IoAlgorithm
	{
	public:
		TextLoader()
			: IoAlgorithm(Load, File)
		{
		}
		// Serves both as a test and as a maker: with a null `a` it only reports whether the data
		// fit, otherwise it also hands out a new instance through `a`. A loader needs no input, so
		// anything but an empty list is refused.
		static bool createCompatible(const DataList& data, Algorithm** a)
		{
			if (!data.empty())
				return false;
			if (a)
				*a = new TextLoader;
			return true;
		}
		std::vector<std::string> supportedFileExtensions() const override { return {"txt"}; }
		void compute() override
		{
			std::ifstream in(location());
			std::string line;
			// The read fails both for a file that cannot be opened and for an empty one, and
			// either way the run ends in Error before an output is made. A blank first line still
			// counts as read and gives an object with an empty name.
			if (!std::getline(in, line))
			{
				setStatus(Error);
				return;
			}
			m_output = std::make_unique<Data>();
			m_output->setName(line);
			setStatus(Success);
		}
		OwningDataList takeOutput() override { return takeOutputFrom(m_output); }

	private:
		std::unique_ptr<Data> m_output;
	};

	/// "Saves" the data it was made on into a folder by writing one file per object.
	class FolderWriter : public IoAlgorithm
	{
	public:
		explicit FolderWriter(const DataList& data)
			: IoAlgorithm(Save, Folder)
			, m_data(data.all())
		{
		}
		static bool createCompatible(const DataList& data, Algorithm** a)
		{
			if (data.empty())
				return false;
			if (a)
				*a = new FolderWriter(data);
			return true;
		}
		void compute() override
		{
			// The object's name alone makes the path, so names have to differ within one run:
			// "volume" goes to "volume.saved" in the chosen folder. The temporary stream closes at
			// the end of the statement, so the file is complete before the status is set.
			for (Data* d : m_data)
				std::ofstream(location() + "/" + d->name() + ".saved") << d->name();
			setStatus(Success);
		}

	private:
		// Plain pointers to data owned elsewhere: the objects have to outlive this algorithm.
		std::vector<Data*> m_data;
	};

	class IoFactory : public AlgorithmFactory
	{
	public:
		IoFactory()
			: AlgorithmFactory("IoTest")
		{
			// The panel tests open this as "IoTest.TextLoader": the factory's name, a dot, then
			// the name given here.
			registerAlgorithm<TextLoader>("TextLoader", "IO;Text");
			registerAlgorithm<FolderWriter>("FolderWriter", "IO;Folder writer");
		}
	};

	class IoPanel : public testing::Test
	{
	protected:
		void SetUp() override
		{
			auto factory = std::make_unique<IoFactory>();
			// Kept because the pointer is moved into the registry on the next line, and TearDown
			// needs it to name the factory to remove.
			m_factory = factory.get();
			FactoryRegistry::get().addAlgorithmFactory(std::move(factory));
			window = std::make_unique<MainWindowBase>();
			window->show();
			// The tests click real buttons, so the window has to be on screen first. A fatal
			// failure here makes gtest skip the test body.
			ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
			// The process id keeps test processes that run side by side out of each other's
			// folder.
			folder = testing::TempDir() + "/io-panel-" + std::to_string(::getpid());
			std::filesystem::remove_all(folder);
			std::filesystem::create_directories(folder);
		}
		void TearDown() override
		{
			// The answer sources set by the tests capture their local variables by reference, and
			// those are gone by now, so the source is cleared before anything else.
			QtHelpers::setDialogAnswerSource({});
			// The window goes while the factory that made its algorithms is still registered.
			window.reset();
			FactoryRegistry::get().removeAlgorithmFactory(m_factory);
			std::filesystem::remove_all(folder);
		}

		std::unique_ptr<MainWindowBase> window;
		std::string folder;

	private:
		const AlgorithmFactory* m_factory = nullptr;
	};
}

TEST_F(IoPanel, ALoaderChoosesAFileAndLoadsItIntoTheDataModel)
{
	auto* panel = dynamic_cast<IoController*>(window->openAlgorithm("IoTest.TextLoader"));
	ASSERT_NE(panel, nullptr) << "a file algorithm without a panel of its own gets the file panel";
	EXPECT_EQ(panel->editorOf("location"), nullptr) << "the chooser takes the place of the setting";
	ASSERT_NE(panel->fileButton(), nullptr);
	EXPECT_EQ(panel->folderButton(), nullptr);

	// Nothing chosen yet, then a file that is not there: refused before anything runs.
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	EXPECT_TRUE(panel->lastMessage().startsWith("Choose where to load from first")) << panel->lastMessage().toStdString();
	const std::string file = folder + "/first.txt";
	QtHelpers::DialogRequest asked;
	// Stands in for the user at the dialog: it keeps the request for the checks below and answers
	// with the path.
	QtHelpers::setDialogAnswerSource([&](const QtHelpers::DialogRequest& r) {
		asked = r;
		return QString::fromStdString(file);
	});
	QTest::mouseClick(panel->fileButton(), Qt::LeftButton);
	EXPECT_EQ(asked.kind, QtHelpers::DialogKind::OpenFile);
	EXPECT_EQ(asked.key, "IoTest.TextLoader/location");
	EXPECT_EQ(asked.filter, "Supported files (*.txt);;All files (*)");
	EXPECT_EQ(panel->locationEdit()->text().toStdString(), file);
	EXPECT_EQ(panel->ioAlgorithm()->location(), file);
	// The path is chosen but the file is not written yet. The status stays Unknown, whereas a
	// compute() that had run would have left Error.
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	EXPECT_TRUE(panel->lastMessage().startsWith("Cannot load")) << panel->lastMessage().toStdString();
	EXPECT_EQ(panel->algorithm()->status(), Algorithm::Unknown);
	EXPECT_EQ(window->dataModel()->size(), 0);

	// The temporary stream is closed at the end of this statement, so the line is on disk before
	// the click. The same panel is then used again after its refusal.
	std::ofstream(file) << "loaded object\n";
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	EXPECT_EQ(panel->algorithm()->status(), Algorithm::Success);
	ASSERT_EQ(window->dataModel()->size(), 1);
	EXPECT_EQ(window->dataModel()->dataAt(0)->name(), "loaded object");
}

TEST_F(IoPanel, AWriterChoosesAFolderAndSavesItsData)
{
	auto data = std::make_unique<Data>();
	data->setName("volume");
	Data* raw = data.get();
	window->dataModel()->add(std::move(data));
	// The selection has to come before the opening, because FolderWriter refuses an empty list.
	window->selectData({raw});
	auto* panel = dynamic_cast<IoController*>(window->openAlgorithm("IoTest.FolderWriter"));
	ASSERT_NE(panel, nullptr);
	EXPECT_EQ(panel->fileButton(), nullptr);
	ASSERT_NE(panel->folderButton(), nullptr);
	QtHelpers::DialogRequest asked;
	QtHelpers::setDialogAnswerSource([&](const QtHelpers::DialogRequest& r) {
		asked = r;
		return QString::fromStdString(folder);
	});
	QTest::mouseClick(panel->folderButton(), Qt::LeftButton);
	EXPECT_EQ(asked.kind, QtHelpers::DialogKind::Directory);
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	EXPECT_EQ(panel->algorithm()->status(), Algorithm::Success);
	EXPECT_TRUE(std::filesystem::exists(folder + "/volume.saved"));
	// Saving adds no row: the one counted here is the input.
	EXPECT_EQ(window->dataModel()->size(), 1);
}
