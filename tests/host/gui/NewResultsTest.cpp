// What the window does with a run's new result and with the texts it shows: the result is selected (the
// first output of a run that gives several) and windowed onto its own values, not the level and window its
// input's copied settings carry; an HU result reads in HU under the pointer, also once saved and opened
// again; the Data list keeps both ends of names too long for it, so that two results of one step are told
// apart; a status message longer than the bar carries its whole text as the bar's tip.

#include "tests/host/gui/OneSetAlgorithm.h"

#include "host/gui/DataModel.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/ViewGroup.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/MemImage.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTest>
#include <QTreeView>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Ostrelan;

namespace
{
	using GuiTest::OneSetAlgorithm;
	using GuiTest::RegisteredAlgorithm;
	using GuiTest::floatVolume;

	constexpr int kW = 6, kH = 5, kD = 4;

	/// The input's value at a voxel: attenuations between 0 and 1.
	float attenuation(int x, int y, int z) { return float(x + y + z) / float(kW + kH + kD - 3); }
	/// The HU of an attenuation, as the calibration below maps it.
	double hounsfield(double a) { return 1000.0 * a - 500.0; }

	/// Maps attenuations to HU kept as 16-bit numbers (HU + 1024) * 4, as the HU calibration stores them;
	/// the result is a copy of its input's set with other images, so it carries the input's display
	/// settings. With `byProduct` it also hands over a second set.
	class Calibrate : public OneSetAlgorithm<Calibrate>
	{
	public:
		using OneSetAlgorithm::OneSetAlgorithm;

		void compute() override
		{
			const MemImage* in = m_set->mem(0);
			ImageDescriptor d = in->descriptor();
			d.pixelType = PixelType::UShort;
			d.shift = 1024.0;
			d.scale = 4.0;
			auto out = MemImage::create(d);
			for (size_t k = 0; k < d.size(); ++k)
				static_cast<uint16_t*>(out->data())[k] = uint16_t(d.originalToStorage(hounsfield(in->valueDouble(k))));
			std::unique_ptr<SharedImageSet> result = m_set->clone(SharedImageSet::WithoutImages);
			result->add(std::move(out));
			m_output.add(std::move(result));
			if (byProduct)
			{
				std::unique_ptr<SharedImageSet> extra = m_set->clone();
				extra->setName("by-product");
				m_output.add(std::move(extra));
			}
			setStatus(Success);
		}
		OwningDataList takeOutput() override { return std::move(m_output); }

		static inline bool byProduct = false;

	private:
		OwningDataList m_output;
	};

	class NewResults : public testing::Test
	{
	protected:
		void SetUp() override
		{
			window = std::make_unique<MainWindowBase>();
			window->resize(900, 700);
			std::unique_ptr<SharedImageSet> set = floatVolume(kW, kH, kD, attenuation);
			set->setName("Reconstruction");
			// The window a reconstruction of attenuations is shown with.
			DisplayOptions2d& options = LazyInstantiatedDataComponent<DisplayOptions2d>::get(*set);
			options.setLevel(0.48);
			options.setWindow(1.0);
			input = set.get();
			window->dataModel()->add(std::move(set), "", "CT Reconstruction");
			window->show();
			ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
		}
		void TearDown() override
		{
			window.reset();
			Calibrate::byProduct = false;
		}

		/// Runs the calibration on the input; the rows it added.
		std::vector<Data*> run()
		{
			window->selectData({input});
			if (!algorithm)
				algorithm = window->openAlgorithm("NewResultsTest.Calibrate") ? window->openAlgorithms().back() : nullptr;
			EXPECT_NE(algorithm, nullptr) << window->lastError().toStdString();
			if (!algorithm)
				return {};
			const int before = window->dataModel()->size();
			window->runAlgorithm(algorithm, MainWindowBase::RunOptions());
			std::vector<Data*> rows;
			for (int row = before; row < window->dataModel()->size(); ++row)
				rows.push_back(window->dataModel()->dataAt(row));
			return rows;
		}

		/// The value the status bar reads with the pointer over the middle of the axial view of the window;
		/// NaN when it reads none.
		static double valueUnderPointer(MainWindowBase& w)
		{
			auto* axial = static_cast<ImageView2D*>(w.display()->viewGroup(0)->view(0));
			const QPoint at = axial->rect().center();
			QMouseEvent move(QEvent::MouseMove, QPointF(at), axial->mapToGlobal(QPointF(at)), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
			QApplication::sendEvent(axial, &move);
			const QRegularExpressionMatch m =
				QRegularExpression(R"(^value (\S+) at voxel \((\d+), (\d+), (\d+)\))").match(w.statusBar()->currentMessage());
			if (!m.hasMatch())
				return std::nan("");
			lastVoxel = Eigen::Vector3i(m.captured(2).toInt(), m.captured(3).toInt(), m.captured(4).toInt());
			return m.captured(1).toDouble();
		}

		/// The HU the calibration gives the voxel, through the 16-bit number it is kept as.
		static double storedHounsfield(const Eigen::Vector3i& v)
		{
			const double stored = double(uint16_t((hounsfield(attenuation(v.x(), v.y(), v.z())) + 1024.0) * 4.0));
			return stored / 4.0 - 1024.0;
		}

		std::unique_ptr<MainWindowBase> window;
		SharedImageSet* input = nullptr;
		Algorithm* algorithm = nullptr;
		static inline Eigen::Vector3i lastVoxel = Eigen::Vector3i::Zero();

	private:
		const RegisteredAlgorithm<Calibrate> m_registered{"NewResultsTest", "Calibrate", "Tests;Calibrate"};
	};
}

// The HU volume a run makes is selected and shown through a window of HU, not the attenuations' 0.48 / 1.0
// its copied settings carry (under which it is a black-and-white mask); the pointer reads HU, not the
// 16-bit numbers, and so does the volume saved and opened again. Of a run's two outputs the first is
// selected.
TEST_F(NewResults, ANewResultIsSelectedWindowedToItsValuesAndReadInThem)
{
	const std::vector<Data*> rows = run();
	ASSERT_EQ(rows.size(), 1u);
	auto* hu = dynamic_cast<SharedImageSet*>(rows.front());
	ASSERT_NE(hu, nullptr);
	EXPECT_EQ(window->selectedData(), rows) << "the new result is not selected";

	const DisplayOptions2d& options = LazyInstantiatedDataComponent<DisplayOptions2d>::get(*hu);
	// Its values run from -500 to 500 HU: a window inside that range and most of it wide.
	EXPECT_GT(options.window(), 500.0) << "level " << options.level();
	EXPECT_GE(options.level() - options.window() / 2, -500.0 - 1.0);
	EXPECT_LE(options.level() + options.window() / 2, 500.0 + 1.0);
	// The input keeps its own window.
	EXPECT_EQ(LazyInstantiatedDataComponent<DisplayOptions2d>::get(*input).window(), 1.0);

	const double read = valueUnderPointer(*window);
	EXPECT_NEAR(read, storedHounsfield(lastVoxel), 1e-6) << window->statusBar()->currentMessage().toStdString();

	const std::string file = testing::TempDir() + "/new-results-" + std::to_string(::getpid()) + ".ost";
	ASSERT_TRUE(window->saveFile(QString::fromStdString(file), {hu})) << window->lastError().toStdString();
	{
		MainWindowBase reopened;
		reopened.resize(900, 700);
		ASSERT_TRUE(reopened.openFile(QString::fromStdString(file))) << reopened.lastError().toStdString();
		reopened.show();
		ASSERT_TRUE(QTest::qWaitForWindowExposed(&reopened));
		const double again = valueUnderPointer(reopened);
		EXPECT_NEAR(again, storedHounsfield(lastVoxel), 1e-6) << reopened.statusBar()->currentMessage().toStdString();
	}
	std::filesystem::remove(file);

	Calibrate::byProduct = true;
	const std::vector<Data*> two = run();
	ASSERT_EQ(two.size(), 2u);
	EXPECT_EQ(window->selectedData(), std::vector<Data*>{two.front()}) << "not the run's main result alone";
}

// Two results of one step whose names differ only at their ends look different in the Data list of a
// window of the size the program opens with; the group column leaves the names the list's width.
TEST_F(NewResults, TheDataListShowsWhereLongNamesDiffer)
{
	window->resize(1100, 700);
	for (const char* name : {"Beam Hardening Correction - Reconstruction", "Beam Hardening Correction - Reconstruction 2"})
	{
		auto set = input->clone();
		window->dataModel()->add(std::move(set), name, "Beam Hardening Correction");
	}
	QApplication::processEvents();
	auto* list = window->findChild<QTreeView*>("dataView");
	ASSERT_NE(list, nullptr);
	const QImage picture = list->viewport()->grab().toImage();
	const QRect first = list->visualRect(window->dataModel()->index(1, 0));
	const QRect second = list->visualRect(window->dataModel()->index(2, 0));
	ASSERT_FALSE(first.isEmpty());
	const QImage a = picture.copy(QRect(first.topLeft() * picture.devicePixelRatio(), first.size() * picture.devicePixelRatio()));
	const QImage b = picture.copy(QRect(second.topLeft() * picture.devicePixelRatio(), second.size() * picture.devicePixelRatio()));
	EXPECT_NE(a, b) << "the two names look alike in a name column of " << first.width() << " px";
	// The name column is the wider one.
	EXPECT_GT(list->columnWidth(0), list->columnWidth(1));
	const std::string dir = std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots";
	std::filesystem::create_directories(dir);
	EXPECT_TRUE(list->grab().save(QString::fromStdString(dir + "/data-list-long-names.png")));
}

// A status message longer than the bar is cut at its edge; the bar's tip holds the whole message and
// follows the message that shows.
TEST_F(NewResults, ALongStatusMessageCarriesItsWholeTextAsTip)
{
	const QString message = "Compute of Metal Artifact Reduction did not succeed (status 1): The volume input does not lie on the "
							"reconstruction's grid; the metal traces would be misplaced. Set the grid of the reconstruction sub-panel "
							"(VolumeDescriptor) to the volume's: 64 x 64 x 64 voxels of 1 x 1 x 1 mm centred at (0, 0, 0) mm";
	window->showStatus(message);
	EXPECT_GT(window->statusBar()->fontMetrics().horizontalAdvance(message), window->statusBar()->width()) << "not longer than the bar";
	EXPECT_EQ(window->statusBar()->toolTip(), message);
	window->showStatus("Ready");
	EXPECT_EQ(window->statusBar()->toolTip(), "Ready");
}
