// What a successful or refused run tells the person at the window besides "finished": where a file went,
// a log conversion of frames the scan marks as line integrals, a setting the run rewrote, and what to do
// when Auto Focus meets projections switched to the modern geometry.

#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/data/ConeBeamTestSets.h"

#include "ct/data/ConeBeamMetadata.h"
#include "ct/io/ProjectionMatrixIoAlgorithm.h"
#include "host/core/Filesystem.h"
#include "host/gui/DataModel.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/Algorithm.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <QFileInfo>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

using namespace Ostrelan;

namespace
{
	class RunReports : public testing::Test
	{
	protected:
		void SetUp() override
		{
			CT::PluginTest::ensurePlugin();
			window = std::make_unique<MainWindowBase>();
			window->resize(900, 700);
		}
		void TearDown() override { window.reset(); }

		QString status() const { return window->statusBar()->currentMessage(); }
		QString logText() const
		{
			QCoreApplication::processEvents();
			return window->logView()->toPlainText();
		}
		/// Adds the set, selects it and opens the algorithm on it.
		DefaultAlgorithmController* open(std::unique_ptr<SharedImageSet> set, const char* id)
		{
			SharedImageSet* raw = set.get();
			window->dataModel()->add(std::move(set), "projections");
			window->selectData({raw});
			return dynamic_cast<DefaultAlgorithmController*>(window->openAlgorithm(id));
		}

		std::unique_ptr<MainWindowBase> window;
	};

	/// Three float frames whose values rise from 0 to 2.5 across each frame.
	std::unique_ptr<SharedImageSet> rampProjections()
	{
		std::unique_ptr<SharedImageSet> set = CT::TestSets::makeProjections(3, 6, 4);
		for (int f = 0; f < set->size(); ++f)
		{
			float* pixels = static_cast<float*>(set->mem(f)->data());
			for (int i = 0; i < 24; ++i)
				pixels[i] = 2.5f * float(i) / 23.0f;
			set->get(f)->setDirtyMem();
		}
		return set;
	}
}

// Saving matrices writes a file and adds no data: the status bar and the log name the file, and no
// warning says that nothing was added.
TEST_F(RunReports, ASavedMatrixFileIsNamedWhereItWent)
{
	std::unique_ptr<SharedImageSet> set = CT::TestSets::makeProjections(3);
	CT::ConeBeamMetadata::get(*set).geometry() = CT::TestSets::legacyGeometry(8.0, 6.0, true);
	DefaultAlgorithmController* panel = open(std::move(set), "CT.ProjectionMatrixIoAlgorithm");
	ASSERT_NE(panel, nullptr) << window->lastError().toStdString();
	auto* io = dynamic_cast<CT::ProjectionMatrixIoAlgorithm*>(panel->algorithm());
	ASSERT_NE(io, nullptr);
	QTemporaryDir folder;
	ASSERT_TRUE(folder.isValid());
	io->p_mode = CT::ProjectionMatrixIoAlgorithm::Save;
	io->p_path = Filesystem::Path(folder.path().toStdString());
	ASSERT_NE(panel->computeButton(), nullptr);
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	ASSERT_EQ(io->status(), Algorithm::Success) << status().toStdString();
	const QString file = folder.path() + "/P_CV.txt";
	EXPECT_TRUE(QFileInfo::exists(file));
	EXPECT_TRUE(status().contains(file)) << status().toStdString();
	EXPECT_FALSE(status().contains("added nothing")) << status().toStdString();
	EXPECT_TRUE(logText().contains(file)) << logText().toStdString();
	EXPECT_FALSE(logText().contains("[warning]")) << logText().toStdString();
	EXPECT_EQ(window->dataModel()->size(), 1);
}

// The pre-processing with its defaults (log conversion, the range taken from the frames): on frames the
// scan marks as line integrals ("i0" 0) the run warns, in the log and the status bar, that it takes their
// logarithm again; frames with an air value, or a run without the log conversion, get no such warning.
// The air value that the range rewrote is reported either way.
TEST_F(RunReports, ALogConversionOfLineIntegralsIsWarnedAboutAndARewrittenSettingReported)
{
	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	struct Case
	{
		const char* name;
		double i0;
		bool logConversion;
		bool warned;
	};
	const Case cases[] = {
		{"line integrals", 0.0, true, true},
		{"intensities with an air value", 4.0, true, false},
		{"line integrals without log conversion", 0.0, false, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		window = std::make_unique<MainWindowBase>();
		std::unique_ptr<SharedImageSet> set = rampProjections();
		CT::ConeBeamMetadata::get(*set).p_i0 = c.i0;
		DefaultAlgorithmController* panel = open(std::move(set), "CT.ProjectionPreProcessing");
		ASSERT_NE(panel, nullptr) << window->lastError().toStdString();
		Properties settings;
		panel->algorithm()->configuration(&settings);
		settings.setParam("performLogConversion", c.logConversion);
		panel->algorithm()->configure(&settings);
		QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
		ASSERT_EQ(panel->algorithm()->status(), Algorithm::Success) << status().toStdString();
		EXPECT_EQ(status().contains("marked as line integrals"), c.warned) << status().toStdString();
		EXPECT_EQ(logText().count("marked as line integrals"), c.warned ? 1 : 0) << logText().toStdString();
		EXPECT_TRUE(status().contains("the run changed airVal from 1 to 2.5", Qt::CaseInsensitive)) << status().toStdString();
		EXPECT_TRUE(logText().contains("the run changed airVal from 1 to 2.5")) << logText().toStdString();
	}
}

// Auto Focus on projections switched to the modern geometry (a switch without a way back) refuses, and
// its refusal says what to do instead of only what is wrong.
TEST_F(RunReports, AutoFocusOnModernGeometrySaysWhatToDo)
{
	DefaultAlgorithmController* panel = open(CT::TestSets::makeModernProjections(4), "CT.AutoFocusMotionCompensationAlgorithm");
	ASSERT_NE(panel, nullptr) << window->lastError().toStdString();
	QPushButton* compute = nullptr;
	for (QPushButton* button : panel->findChildren<QPushButton*>())
		if (button->text() == "Compute")
			compute = button;
	ASSERT_NE(compute, nullptr);
	QTest::mouseClick(compute, Qt::LeftButton);
	EXPECT_NE(panel->algorithm()->status(), Algorithm::Success);
	EXPECT_TRUE(status().contains("legacy-geometry mode")) << status().toStdString();
	EXPECT_TRUE(status().contains("open the projections again")) << status().toStdString();
}
