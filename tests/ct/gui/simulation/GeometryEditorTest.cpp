// The legacy geometry editor: its form, the silent refresh, the mirrored start-angle boxes, the iso-matrix
// widget, the "Use Matrices" switch, loading and exporting matrices through the host's file dialogs, and
// a set that is removed from the data model under it.

#include "tests/ct/gui/simulation/PanelTestSupport.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/gui/ConeBeamGeometryController.h"
#include "ct/io/ConeBeamGeometryAlgorithm.h"
#include "host/gui/DataModel.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/TransformationMatrixWidget.h"
#include "host/lib/Pose.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <iomanip>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::PanelTest;

namespace
{
	// Boxes expected to read 0 when no geometry is attached. doubleSpinBoxIntensityScaling is left
	// out on purpose: its minimum is 0.01, so it can never show 0 and the loop over this list
	// would fail on it.
	const char* const kAllBoxes[] = {"doubleSpinBoxGeomSD", "doubleSpinBoxGeomSP", "doubleSpinBoxGeomAO",
		"doubleSpinBoxGeomAR", "doubleSpinBoxGeomTA", "doubleSpinBoxGeomDSX", "doubleSpinBoxGeomDSY",
		"doubleSpinBoxGeomDO", "doubleSpinBoxGeomDR", "doubleSpinBoxGeomDSHX", "doubleSpinBoxGeomDSHY",
		"doubleSpinBoxGeomVS", "doubleSpinBoxGeomVOX", "doubleSpinBoxGeomVOY", "doubleSpinBoxGeomVOZ",
		"doubleSpinBoxGeomVRX", "doubleSpinBoxGeomVRY", "doubleSpinBoxGeomVRZ", "doubleSpinBoxIsoMatRotCtrX",
		"doubleSpinBoxIsoMatRotCtrY", "doubleSpinBoxIsoMatRotCtrZ"};

	/// A bare geometry as the simulation holds it, with an algorithm on it.
	struct BareGeometry
	{
		// m_useMatrices is off, so a test starts from the parameters and has to bring in stored
		// matrices itself. The 5 frames match the five matrices that the loading test writes to
		// its file.
		BareGeometry()
		{
			geometry.m_pars[ConeBeamGeometry::SourceDetDistance] = 1200;
			geometry.m_pars[ConeBeamGeometry::SourcePatDistance] = 700;
			geometry.m_pars[ConeBeamGeometry::DetSizeX] = 300;
			geometry.m_pars[ConeBeamGeometry::DetSizeY] = 240;
			geometry.m_pars[ConeBeamGeometry::AngleRange] = 200;
			geometry.m_useMatrices = false;
			algorithm.p_width = 64;
			algorithm.p_height = 48;
			algorithm.p_frames = 5;
		}
		// The order of these two members matters: the algorithm is built with the address of the
		// geometry, so the geometry has to be constructed first and destroyed last.
		ConeBeamGeometry geometry;
		ConeBeamGeometryAlgorithm algorithm{&geometry};
	};

	// Returns an empty folder. The process id in the name keeps test processes running side by
	// side apart, and whatever an earlier process with the same id left there is deleted first.
	// The caller removes the folder when done.
	std::string tempFolder(const std::string& name)
	{
		const std::string folder = testing::TempDir() + "/geometry-editor-" + name + "-" + std::to_string(::getpid());
		std::filesystem::remove_all(folder);
		std::filesystem::create_directories(folder);
		return folder;
	}
}

// The form's names, texts, ranges and suffixes that other panels and users rely on.
TEST(ConeBeamGeometryController, FormNamesRangesAndTexts)
{
	ConeBeamGeometryController panel(nullptr);
	EXPECT_EQ(panel.objectName(), "ConeBeamGeometryController");
	EXPECT_EQ(panel.windowTitle(), "Geometry");
	auto* tabs = child<QTabWidget>(&panel, "tabWidgetGeom");
	ASSERT_EQ(tabs->count(), 3);
	EXPECT_EQ(tabs->tabText(0), "Global");
	EXPECT_EQ(tabs->tabText(1), "Detector");
	EXPECT_EQ(tabs->tabText(2), "Volume");
	EXPECT_EQ(tabs->currentIndex(), 0);
	auto* combo = child<QComboBox>(&panel, "comboBoxMatrixFormat");
	ASSERT_EQ(combo->count(), 5);
	EXPECT_EQ(combo->itemText(0), "OpenCV projections");
	EXPECT_EQ(combo->itemText(4), "All formats");
	struct Case
	{
		const char* name;
		double minimum, maximum;
		const char* suffix;
	};
	// One row per kind of range: lengths that cannot be negative start at 0, while offsets, shifts
	// and angles are symmetric around 0. The scaling factor starts above 0 and has no unit.
	for (const Case& c : {Case{"doubleSpinBoxGeomSD", 0, 9999.99, " mm"}, Case{"doubleSpinBoxGeomAO", -999.99, 999.99, " \u00b0"},
			 Case{"doubleSpinBoxGeomDO", -9999.99, 9999.99, " mm"}, Case{"doubleSpinBoxGeomDSHY", -999.99, 999.99, " mm"},
			 Case{"doubleSpinBoxGeomVS", 0, 999.99, " mm"}, Case{"doubleSpinBoxIntensityScaling", 0.01, 99.99, ""},
			 Case{"doubleSpinBoxIsoMatRotCtrZ", -9999.99, 9999.99, " mm"}})
	{
		SCOPED_TRACE(c.name);
		auto* box = child<QDoubleSpinBox>(&panel, c.name);
		ASSERT_NE(box, nullptr);
		EXPECT_DOUBLE_EQ(box->minimum(), c.minimum);
		EXPECT_DOUBLE_EQ(box->maximum(), c.maximum);
		// The degree sign takes two bytes in UTF-8, so the expected suffix is decoded explicitly
		// before the comparison.
		EXPECT_EQ(box->suffix(), QString::fromUtf8(c.suffix));
		// Two decimals mean that a box holds a rounded copy of its parameter, which matters
		// wherever a test compares a box with the stored value.
		EXPECT_EQ(box->decimals(), 2);
	}
	EXPECT_EQ(child<QLabel>(&panel, "label_25_4")->text(), " \"Rotation\" center Y :");
	EXPECT_EQ(child<QLabel>(&panel, "label_9")->buddy(), child<QDoubleSpinBox>(&panel, "doubleSpinBoxGeomSD"));
	EXPECT_EQ(child<QLabel>(&panel, "labelIntensityScaling")->buddy(), nullptr);
	EXPECT_DOUBLE_EQ(child<QDoubleSpinBox>(&panel, "doubleSpinBoxIntensityScaling")->singleStep(), 0.1);
	auto* iso = panel.isoMatrixWidget();
	EXPECT_EQ(iso->convention(), 0);
	// The stored and the shown convention differ, so the boxes of this widget display the inverse
	// of the matrix it holds; the TransformationMatrixWidget test below checks that relation.
	EXPECT_EQ(iso->shownConvention(), 1);
	EXPECT_EQ(iso->fromName(), "World");
	EXPECT_EQ(iso->toName(), "CB Geometry");
	EXPECT_EQ(iso->typeFlags(), 3);
	EXPECT_EQ(iso->optionFlags(), 255);
	EXPECT_EQ(iso->parentWidget(), child<QWidget>(&panel, "volMatrixTab"));
}

// Without an algorithm the panel shows zeros, hides what needs a set or stored motion, ignores every edit
// and says nothing, until a cone-beam set is given.
TEST(ConeBeamGeometryController, NullAlgorithmIgnoresEditsUntilASetIsGiven)
{
	ConeBeamGeometryController panel(nullptr);
	panel.init();
	// isVisible() is true only for widgets whose window is shown. Without this call the checks for
	// hidden widgets would pass for the wrong reason, and the later check that the scaling box
	// appears would fail.
	panel.show();
	QSignalSpy changed(&panel, &ConeBeamGeometryController::geometryChanged);
	QSignalSpy matrices(&panel, &ConeBeamGeometryController::useMatrices);
	for (const char* name : kAllBoxes)
		EXPECT_EQ(child<QDoubleSpinBox>(&panel, name)->value(), 0.0) << name;
	EXPECT_FALSE(child<QDoubleSpinBox>(&panel, "doubleSpinBoxIntensityScaling")->isVisible());
	EXPECT_FALSE(child<QLabel>(&panel, "labelIntensityScaling")->isVisible());
	EXPECT_FALSE(child<QPushButton>(&panel, "pushButtonToggleMotion")->isVisible());
	EXPECT_FALSE(child<QCheckBox>(&panel, "checkBoxUseMatrices")->isEnabled());

	// The boxes stand at 0, so 500 and 5 are real changes and the value signals do fire. The
	// panel's handlers therefore run with a null geometry and have to return without announcing
	// anything.
	child<QDoubleSpinBox>(&panel, "doubleSpinBoxGeomSD")->setValue(500);
	child<QDoubleSpinBox>(&panel, "doubleSpinBoxGeomVOX")->setValue(5);
	panel.onSetUseMatrices(true);
	panel.onToggleMotion(true);
	panel.onSetIsoMatrix(mat4::Identity());
	panel.onSetIntensityScaling(2.0);
	{
		// Two answers are on offer although none should be used: if either call did open a dialog,
		// it would show up in the recorded requests.
		DialogAnswers answers({"/nowhere", "/nowhere"});
		panel.onLoadMatrices();
		panel.onExportGeometry();
		EXPECT_TRUE(answers.requests.empty()) << "no dialog without a geometry";
	}
	EXPECT_EQ(changed.count(), 0);
	EXPECT_EQ(matrices.count(), 0);

	auto set = legacySet(3);
	// setData has to refresh the form by itself, since init() is not called again: the distance
	// box goes from 0 to the set's 1200 and the scaling box appears.
	panel.setData(set.get());
	EXPECT_EQ(panel.geometry(), &ConeBeamMetadata::get(*set).geometry());
	EXPECT_EQ(child<QDoubleSpinBox>(&panel, "doubleSpinBoxGeomSD")->value(), 1200.0);
	EXPECT_TRUE(child<QDoubleSpinBox>(&panel, "doubleSpinBoxIntensityScaling")->isVisible());
	EXPECT_FALSE(child<QPushButton>(&panel, "pushButtonToggleMotion")->isVisible()) << "decided at construction";
	int dataSignals = 0;
	SignalReceiver receiver;
	set->signalDataChanged.connect(&receiver, [&](Data*) { ++dataSignals; });
	child<QDoubleSpinBox>(&panel, "doubleSpinBoxIntensityScaling")->setValue(2.5);
	EXPECT_DOUBLE_EQ(ConeBeamMetadata::get(*set).globalScaling(), 2.5);
	child<QDoubleSpinBox>(&panel, "doubleSpinBoxGeomSD")->setValue(1100);
	EXPECT_EQ(ConeBeamMetadata::get(*set).geometry().m_pars[ConeBeamGeometry::SourceDetDistance], 1100.0);
	EXPECT_EQ(dataSignals, 0) << "a distance is a G-only edit";
	// A volume offset, unlike the distance before it, has to announce changed data on the set,
	// which takes the counter from 0 to 1.
	child<QDoubleSpinBox>(&panel, "doubleSpinBoxGeomVOY")->setValue(3);
	EXPECT_EQ(dataSignals, 1);
	// The spy has counted since the start of the test and stood at 0 before the set arrived. The
	// three signals match the three edits since then: scaling 2.5, distance 1100 and offset 3.
	EXPECT_EQ(changed.count(), 3);
	// The set is a local declared after the panel, so it is destroyed first. Detaching it here
	// means the panel holds no pointer to it by then.
	panel.setData(nullptr);
	EXPECT_EQ(panel.geometry(), nullptr);
	EXPECT_EQ(child<QDoubleSpinBox>(&panel, "doubleSpinBoxGeomSD")->value(), 0.0);
}

// The two start-angle boxes mirror each other; volume edits refresh the iso-matrix widget silently, and
// an edit in the widget is stored as volume parameters.
TEST(ConeBeamGeometryController, MirroredStartAngleAndSilentIsoMatrix)
{
	BareGeometry bare;
	ConeBeamGeometryController panel(&bare.algorithm);
	panel.init();
	auto* ao = child<QDoubleSpinBox>(&panel, "doubleSpinBoxGeomAO");
	auto* vrz = child<QDoubleSpinBox>(&panel, "doubleSpinBoxGeomVRZ");
	QSignalSpy changed(&panel, &ConeBeamGeometryController::geometryChanged);
	QSignalSpy isoEmitted(panel.isoMatrixWidget(), &TransformationMatrixWidget::matrixChanged);
	ao->setValue(33.5);
	EXPECT_DOUBLE_EQ(vrz->value(), 33.5);
	EXPECT_DOUBLE_EQ(bare.geometry.m_pars[ConeBeamGeometry::AngleStart], 33.5);
	vrz->setValue(-12.25);
	EXPECT_DOUBLE_EQ(ao->value(), -12.25);
	// Two edits moved four box values but announced only two changes. The box that merely follows
	// must not report an edit of its own, or each change would count twice.
	EXPECT_EQ(changed.count(), 2);

	struct Edit
	{
		const char* box;
		double value;
	};
	for (const Edit& e : {Edit{"doubleSpinBoxGeomVOX", 10}, Edit{"doubleSpinBoxGeomVOZ", -4}, Edit{"doubleSpinBoxGeomVRX", 20},
			 Edit{"doubleSpinBoxGeomVRY", -15}, Edit{"doubleSpinBoxIsoMatRotCtrY", 7}})
	{
		SCOPED_TRACE(e.box);
		child<QDoubleSpinBox>(&panel, e.box)->setValue(e.value);
		// The tolerance is far tighter than two decimals, so the widget has to receive the
		// geometry's full matrix; one rebuilt from the rounded boxes would not pass in general.
		EXPECT_TRUE(panel.isoMatrixWidget()->matrix().isApprox(bare.geometry.isoMatrix(), 1e-12));
	}
	// The refresh has to go through the silent path. If the widget emitted here, its signal would
	// come back to the panel as a user edit and overwrite the parameters that had just been set.
	EXPECT_EQ(isoEmitted.count(), 0);
	EXPECT_EQ(bare.geometry.m_isoMatRotCtr.y(), 7.0);

	// An edit in the widget: the geometry stores it and reproduces the same matrix; the boxes follow.
	auto* tx = panel.isoMatrixWidget()->spinBox(0);
	// A second spy starts at 0, because the first one already holds the signals of the edits
	// above.
	QSignalSpy order(&panel, &ConeBeamGeometryController::geometryChanged);
	tx->setValue(tx->value() + 5.0);
	EXPECT_EQ(isoEmitted.count(), 1);
	EXPECT_EQ(order.count(), 1);
	// The edited matrix is broken down into volume parameters and composed again, so the two sides
	// agree only up to rounding error, hence 1e-9 and not equality.
	EXPECT_TRUE(bare.geometry.isoMatrix().isApprox(panel.isoMatrixWidget()->matrix(), 1e-9));
	// The box shows the parameter rounded to two decimals, so the expectation is rounded the same
	// way: 12.3456 becomes 1234.56, then 1235, then 12.35.
	EXPECT_DOUBLE_EQ(child<QDoubleSpinBox>(&panel, "doubleSpinBoxGeomVOX")->value(),
		std::round(bare.geometry.m_pars[ConeBeamGeometry::ReconOffsetX] * 100) / 100);
}

// "Use Matrices": enabled only with both kinds of stored matrices; ticking it sets the frame count first.
TEST(ConeBeamGeometryController, UseMatricesSetsFramesBeforeAnnouncing)
{
	BareGeometry bare;
	// 360 matrices against 5 configured frames: the difference is what later shows that ticking
	// the switch took the frame count from the stored matrices.
	bare.geometry.m_projMatrices.assign(360, Eigen::Matrix4d::Identity());
	{
		// Each combination of matrices gets a panel of its own, built after the geometry was
		// changed directly, because such a change sends the panel no signal. The block ends the
		// panel's life before the next change.
		ConeBeamGeometryController panel(&bare.algorithm);
		panel.init();
		EXPECT_FALSE(child<QCheckBox>(&panel, "checkBoxUseMatrices")->isEnabled()) << "projection matrices only";
	}
	bare.geometry.m_projMatrices.clear();
	bare.geometry.m_modelViewMatrices.assign(360, Eigen::Matrix4d::Identity());
	{
		ConeBeamGeometryController panel(&bare.algorithm);
		panel.init();
		EXPECT_FALSE(child<QCheckBox>(&panel, "checkBoxUseMatrices")->isEnabled()) << "model-view matrices only";
	}
	bare.geometry.m_projMatrices.assign(360, Eigen::Matrix4d::Identity());
	ConeBeamGeometryController panel(&bare.algorithm);
	panel.init();
	auto* box = child<QCheckBox>(&panel, "checkBoxUseMatrices");
	EXPECT_TRUE(box->isEnabled());
	EXPECT_FALSE(box->isChecked());
	EXPECT_FALSE(child<QPushButton>(&panel, "pushButtonToggleMotion")->isVisibleTo(&panel)) << "matrices not in use";
	std::vector<std::string> events;
	// The text is put together while the signal is being delivered, so it captures the state a
	// listener would see. Frame count and flag must both be set by then; reading them after the
	// click could not prove the order.
	QObject::connect(&panel, &ConeBeamGeometryController::useMatrices, [&] {
		events.push_back("useMatrices frames=" + std::to_string(bare.algorithm.p_frames.value()) +
			" flag=" + std::to_string(bare.geometry.m_useMatrices));
	});
	QObject::connect(&panel, &ConeBeamGeometryController::geometryChanged, [&] { events.push_back("geometryChanged"); });
	box->click();
	EXPECT_EQ(events, (std::vector<std::string>{"useMatrices frames=360 flag=1", "geometryChanged"}));
	events.clear();
	// 12 is neither the initial 5 nor the 360 of the matrices, so a frame count rewritten on
	// unticking would be noticed.
	bare.algorithm.p_frames = 12;
	box->click();
	EXPECT_EQ(bare.algorithm.p_frames.value(), 12) << "unticking keeps the frame count";
	EXPECT_FALSE(bare.geometry.m_useMatrices);
	EXPECT_EQ(events.size(), 2u);

	// With stored model-view matrices in use the motion switch is offered and follows the geometry.
	bare.geometry.m_useMatrices = true;
	// A new panel is needed because the visibility of the motion button is decided at
	// construction; the first panel was built while matrices were not in use.
	ConeBeamGeometryController withMotion(&bare.algorithm);
	withMotion.init();
	auto* toggle = child<QPushButton>(&withMotion, "pushButtonToggleMotion");
	// isVisibleTo() asks whether the button would appear if the panel were shown, so the test
	// needs no visible window.
	EXPECT_TRUE(toggle->isVisibleTo(&withMotion));
	EXPECT_TRUE(toggle->isChecked());
	toggle->click();
	EXPECT_FALSE(bare.geometry.m_useFrameMotion);
}

// Loading: a good file switches to matrices and announces it in order; a bad or cancelled one changes
// nothing. Exporting: a cancelled folder dialog is an error; a chosen folder receives the files.
TEST(ConeBeamGeometryController, LoadAndExportMatrices)
{
	BareGeometry bare;
	// Fan beam starts switched on, so that a successful load can be seen to switch it off and a
	// failed one to leave it alone.
	bare.geometry.m_useFanBeam = true;
	const std::string folder = tempFolder("load");
	// The matrix text format: one 4 × 4 world-to-clip matrix per line, row by row, of a circular run.
	ConeBeamGeometry reference = bare.geometry;
	// The reference is a copy with fan beam off: its matrices are the plain cone-beam ones, and it
	// stays unchanged when the load alters the panel's geometry.
	reference.m_useFanBeam = false;
	{
		// Both streams close at the end of this block, which writes their buffers out before the
		// panel reads the files.
		std::ofstream out(folder + "/P_GL.txt");
		// 17 significant digits are enough for a double to survive the way through text unchanged.
		out << std::setprecision(17);
		for (int f = 0; f < 5; ++f)
		{
			const Eigen::Matrix4d m = reference.matrix(f, 5);
			for (int r = 0; r < 4; ++r)
				for (int c = 0; c < 4; ++c)
					out << m(r, c) << ((r == 3 && c == 3) ? "\n" : " ");
		}
		std::ofstream bad(folder + "/bad.txt");
		// Three numbers cannot fill the 16 entries of a 4 × 4 matrix, so the loader has to refuse
		// this file.
		bad << "1 2 3\n";
	}
	ConeBeamGeometryController panel(&bare.algorithm);
	panel.init();
	child<QComboBox>(&panel, "comboBoxMatrixFormat")->setCurrentIndex(1);
	std::vector<std::string> events;
	QObject::connect(&panel, &ConeBeamGeometryController::useMatrices, [&] { events.push_back("useMatrices"); });
	QObject::connect(&panel, &ConeBeamGeometryController::geometryChanged, [&] { events.push_back("geometryChanged"); });
	LogCapture log;
	const std::string category = "CT.ConeBeamGeometry.Controller";

	{
		// The answers are used up in order, one per click: first the malformed file, then an empty
		// path, which stands for a cancelled dialog. Both end in the same error, so the count goes
		// from 1 to 2.
		DialogAnswers answers({QString::fromStdString(folder + "/bad.txt"), ""});
		QTest::mouseClick(child<QPushButton>(&panel, "pushButtonLoadMatrices"), Qt::LeftButton);
		EXPECT_EQ(log.count(4, category, "Error occurred during loading matrices from file."), 1);
		QTest::mouseClick(child<QPushButton>(&panel, "pushButtonLoadMatrices"), Qt::LeftButton);
		EXPECT_EQ(log.count(4, category, "Error occurred during loading matrices from file."), 2);
		ASSERT_EQ(answers.requests.size(), 2u);
		EXPECT_EQ(answers.requests[0].key, "loadCBCTMatrices");
		EXPECT_EQ(answers.requests[0].caption, "Load matrices");
		EXPECT_EQ(answers.requests[0].kind, QtHelpers::DialogKind::OpenFile);
	}
	EXPECT_TRUE(events.empty());
	EXPECT_TRUE(bare.geometry.m_useFanBeam);
	EXPECT_FALSE(bare.geometry.m_useMatrices);
	EXPECT_TRUE(bare.geometry.m_projMatrices.empty());

	{
		DialogAnswers answers({QString::fromStdString(folder + "/P_GL.txt")});
		QTest::mouseClick(child<QPushButton>(&panel, "pushButtonLoadMatrices"), Qt::LeftButton);
	}
	EXPECT_EQ(log.count(2, category, "Successfully loaded matrices from file."), 1);
	EXPECT_EQ(events, (std::vector<std::string>{"useMatrices", "geometryChanged"}));
	EXPECT_FALSE(bare.geometry.m_useFanBeam);
	EXPECT_TRUE(bare.geometry.m_useMatrices);
	ASSERT_EQ(bare.geometry.m_projMatrices.size(), 5u);
	// With m_useMatrices now set, matrix(f, 5) draws on the loaded matrices, so this compares the
	// whole way from text file to geometry with the matrices that were written.
	for (int f = 0; f < 5; ++f)
		EXPECT_TRUE(bare.geometry.matrix(f, 5).isApprox(reference.matrix(f, 5), 1e-9)) << f;
	EXPECT_TRUE(child<QCheckBox>(&panel, "checkBoxUseMatrices")->isChecked());
	EXPECT_FALSE(child<QPushButton>(&panel, "pushButtonToggleMotion")->isVisibleTo(&panel)) << "decided at construction";

	// The two events of the load are dropped here, so that the check for an empty list further
	// down speaks about the exports alone.
	events.clear();
	{
		DialogAnswers answers({"", QString::fromStdString(folder)});
		QTest::mouseClick(child<QPushButton>(&panel, "pushButtonExportGeometry"), Qt::LeftButton);
		EXPECT_EQ(log.count(4, category, "Error occurred during saving matrices from file."), 1);
		child<QComboBox>(&panel, "comboBoxMatrixFormat")->setCurrentIndex(2);
		// Removing the file first makes its existence afterwards proof that this export wrote it.
		std::filesystem::remove(folder + "/IsoMatrices.txt");
		QTest::mouseClick(child<QPushButton>(&panel, "pushButtonExportGeometry"), Qt::LeftButton);
		ASSERT_EQ(answers.requests.size(), 2u);
		EXPECT_EQ(answers.requests[0].key, "exportCBCTGeometry");
		EXPECT_EQ(answers.requests[0].kind, QtHelpers::DialogKind::Directory);
	}
	EXPECT_EQ(log.count(2, category, "Successfully saved matrices to file."), 1);
	EXPECT_TRUE(std::filesystem::exists(folder + "/IsoMatrices.txt"));
	EXPECT_TRUE(events.empty()) << "an export changes nothing";
	std::filesystem::remove_all(folder);
}

// A set removed from the host's data model: the panel lets go of it and of its geometry.
TEST(ConeBeamGeometryController, RemovedSetIsLetGo)
{
	MainWindowBase window;
	auto owned = legacySet(4);
	// The raw pointer is taken before ownership moves into the data model, and the test needs it
	// to name the set when removing it.
	SharedImageSet* set = owned.get();
	window.dataModel()->add(std::move(owned), "projections");
	ConeBeamGeometryAlgorithm algorithm(*set);
	ConeBeamGeometryController panel(&algorithm);
	panel.setMainWindow(&window);
	panel.init();
	EXPECT_EQ(panel.geometry(), &ConeBeamMetadata::get(*set).geometry());
	QSignalSpy changed(&panel, &ConeBeamGeometryController::geometryChanged);
	// The panel learns of the removal through the main window it was given. The test itself does
	// not dereference `set` after this line, since the model was its owner.
	window.dataModel()->remove(set);
	EXPECT_EQ(panel.data(), nullptr);
	EXPECT_EQ(panel.geometry(), nullptr);
	for (const char* name : {"doubleSpinBoxGeomSD", "doubleSpinBoxGeomVOX", "doubleSpinBoxGeomAO", "doubleSpinBoxIsoMatRotCtrX"})
		child<QDoubleSpinBox>(&panel, name)->setValue(42);
	panel.onSetIntensityScaling(3.0);
	EXPECT_EQ(changed.count(), 0);
	// The edits were ignored but the boxes still hold the typed 42. Only a refresh brings them
	// back to the zeros of a panel without geometry.
	panel.updateGUI();
	EXPECT_EQ(child<QDoubleSpinBox>(&panel, "doubleSpinBoxGeomSD")->value(), 0.0);
}

// The matrix widget: the boxes show the matrix or its inverse by the shown convention; an edit comes back in
// the constructor's convention; a silent set emits nothing.
TEST(TransformationMatrixWidget, ConventionsEditsAndSilentSet)
{
	// Six different non-zero values, so a swapped axis or a lost sign shows up in the boxes.
	const Eigen::Vector3d t(10, -20, 5), angles(15, -30, 60);
	const mat4 m = Pose::eulerToMat(t, angles);
	TransformationMatrixWidget widget(m, nullptr, 0, "A", "B", 3, 1);
	// The signal's matrices, recorded by a direct connection as the panels receive them. (A QSignalSpy's
	// copy of this Eigen argument read back garbage in the clang build; the panels never queue it.)
	std::vector<mat4> emitted;
	QObject::connect(&widget, &TransformationMatrixWidget::matrixChanged, [&](const mat4& matrix) { emitted.push_back(matrix); });
	for (int i = 0; i < 3; ++i)
	{
		// The boxes hold rounded values, so they are compared within a tolerance instead of
		// exactly.
		EXPECT_NEAR(widget.spinBox(i)->value(), t[i], 1e-2);
		EXPECT_NEAR(widget.spinBox(i + 3)->value(), angles[i], 1e-3);
	}
	widget.setShownConvention(1);
	Eigen::Vector3d ti, ai;
	Pose::matToEuler(mat4(m.inverse()), ti, ai);
	for (int i = 0; i < 3; ++i)
	{
		EXPECT_NEAR(widget.spinBox(i)->value(), ti[i], 1e-2);
		EXPECT_NEAR(widget.spinBox(i + 3)->value(), ai[i], 1e-3);
	}
	EXPECT_TRUE(widget.matrix().isApprox(m)) << "the stored matrix keeps its convention";
	// An edit of the shown inverse: the signal carries the inverse of what the boxes now show.
	widget.spinBox(0)->setValue(widget.spinBox(0)->value() + 4.0);
	// A count of one also shows that switching the shown convention emitted nothing. Stopping here
	// on failure keeps the access to the first element below valid.
	ASSERT_EQ(int(emitted.size()), 1);
	Eigen::Vector3d shownT, shownA;
	for (int i = 0; i < 3; ++i)
	{
		// The expectation is built from what the boxes read back, not from ti[0] + 4, because the
		// widget works from the rounded box values and the comparison allows only 1e-9.
		shownT[i] = widget.spinBox(i)->value();
		shownA[i] = widget.spinBox(i + 3)->value();
	}
	const mat4 expected = Pose::eulerToMat(shownT, shownA).inverse();
	EXPECT_TRUE(emitted.at(0).isApprox(expected, 1e-9));
	EXPECT_TRUE(widget.matrix().isApprox(expected, 1e-9));
	// The identity is its own inverse, so the boxes have to read 0 whichever convention is shown.
	widget.setMatrixSilent(mat4::Identity());
	EXPECT_EQ(int(emitted.size()), 1);
	EXPECT_NEAR(widget.spinBox(2)->value(), 0.0, 1e-12);
	// The widget holds the identity at this point, so m is a change and emits; the same call
	// repeated finds m already stored.
	widget.setMatrix(m);
	EXPECT_EQ(int(emitted.size()), 2);
	widget.setMatrix(m);
	EXPECT_EQ(int(emitted.size()), 2) << "no change, no signal";
	EXPECT_TRUE(widget.findChild<QLabel*>("numbers")->isVisibleTo(&widget));
}
