// The calibration run of the marker calibration panel on a synthetic C-arm run: 36 frames of a device
// (1200 / 700 mm, 200°, detector offset 5 mm) seeing a ten-marker helix, the exact projections as tracks.
// The run, its messages and checks, the labels and circle it adds to the geometry view, the deviation
// plots, the one-button chain and its files, and saving into a chosen folder.

#include "ct/calibration/ConeBeamCalibration.h"
#include "ct/data/ConeBeamDataUtils.h"
#include "ct/gui/GlGeometryView.h"
#include "ct/gui/calibration/CalibrationRun.h"
#include "ct/gui/calibration/ConeBeamCalibrationController.h"
#include "ct/gui/calibration/DialogPrompts.h"
#include "ct/gui/calibration/AnnotationLabelOverlay.h"
#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/calibration/CalibrationTestUtils.h"
#include "tests/ct/gui/calibration/CalibrationPanelFixture.h"

#include "host/core/Log.h"
#include "host/gl/GlCircle.h"
#include "host/gl/GlPoint.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlPlotView.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/PlotView.h"
#include "host/gui/QtHelpers.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <QCheckBox>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTest>

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::CalibrationTest;
using PointInfo = ConeBeamCalibration::PointInfo;
using PointLists = std::vector<std::vector<PointInfo>>;
namespace fs = std::filesystem;

namespace
{
	constexpr int kCalibrationRunTestWidth = 1024, kCalibrationRunTestHeight = 768;
	constexpr double kCalibrationRunTestPixel = 0.24;
	const char* const kCategory = "CT.Calibration.Controller";
	const std::string kCalibrationRunTestScreens = std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots";

	Vision::DeviceParameters truthParameters()
	{
		Vision::DeviceParameters p;
		p.sourceDetDistance = 1200.0;
		p.sourcePatDistance = 700.0;
		p.angleRange = 200.0;
		p.numFrames = 36;
		p.detSizeX = kCalibrationRunTestWidth * kCalibrationRunTestPixel;
		p.detSizeY = kCalibrationRunTestHeight * kCalibrationRunTestPixel;
		p.detOffsetX = 5.0;
		return p;
	}

	/// The run's lists: marker k of every frame in track k; `drop` leaves that marker's track out.
	PointLists pointLists(const Observations& table, int drop = -1)
	{
		PointLists lists(table.size());
		for (size_t f = 0; f < table.size(); ++f)
			for (size_t k = 0; k < table[f].size(); ++k)
				if (int(k) != drop)
					lists[f].push_back(PointInfo{table[f][k], 3.0, int(k) - (drop >= 0 && int(k) > drop ? 1 : 0)});
		return lists;
	}

	/// Everything the panel runs on, made before the panel so that it reads points and folder at init.
	struct RunFixture
	{
		explicit RunFixture(const PointLists* points = nullptr)
		{
			folder = fs::path(testing::TempDir()) / ("calibration-run-" + std::to_string(::getpid()) + "-" +
														testing::UnitTest::GetInstance()->current_test_info()->name());
			fs::remove_all(folder);
			fs::create_directories(folder);
			auto owned = std::make_unique<SharedImageSet>();
			for (int i = 0; i < truth.numFrames; ++i)
				owned->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(
					new TypedImage<uint8_t>(ImageDescriptor(PixelType::UByte, kCalibrationRunTestWidth, kCalibrationRunTestHeight), buffer.data(), false))));
			CT::Utils::makeConeBeamData(*owned);
			set = owned.get();
			holder = std::move(owned);
			calibration = std::make_unique<ConeBeamCalibration>(set);
			calibration->setPhantomPoints(markers, false);
			calibration->setImagePoints(points ? *points : pointLists(table));
			calibration->setPixelSize(kCalibrationRunTestPixel);
			calibration->setOutputFolder(folder.string());
		}
		~RunFixture()
		{
			panel.reset();
			calibration.reset();
			fs::remove_all(folder);
		}
		void openPanel()
		{
			// The geometry view's shaders are the plug-in's.
			PluginTest::ensurePlugin();
			panel = std::make_unique<ConeBeamCalibrationController>(calibration.get());
			panel->setMainWindow(&window);
			panel->init();
		}
		QCheckBox* check(const char* name) const { return panel->findChild<QCheckBox*>(name); }
		QSpinBox* spin(const char* name) const { return panel->findChild<QSpinBox*>(name); }
		QPushButton* button(const char* name) const { return panel->findChild<QPushButton*>(name); }
		size_t geometryObjects() const { return panel->geometryView()->objects().size(); }

		Vision::DeviceParameters truth = truthParameters();
		std::vector<Camera> cameras = deviceCameras(truth, kCalibrationRunTestWidth, kCalibrationRunTestHeight);
		std::vector<Eigen::Vector3d> markers = helixMarkers();
		Observations table = projectAll(cameras, markers);
		std::vector<uint8_t> buffer = std::vector<uint8_t>(size_t(kCalibrationRunTestWidth) * kCalibrationRunTestHeight, 0);
		fs::path folder;
		MainWindowBase window;
		std::unique_ptr<SharedImageSet> holder;
		SharedImageSet* set = nullptr;
		std::unique_ptr<ConeBeamCalibration> calibration;
		std::unique_ptr<ConeBeamCalibrationController> panel;
	};

	/// Records every message box instead of showing it.
	struct Boxes
	{
		std::vector<Prompts::MessageRequest> shown;
		Prompts::ScopedAnswerSource source{{[this](const Prompts::MessageRequest& r) {
												shown.push_back(r);
												return QMessageBox::Ok;
											},
			nullptr}};
	};

	std::vector<std::string> messages(const LogRecorder& log, int level)
	{
		std::vector<std::string> out;
		for (const Log::Record& r : log.records())
			if (r.category == kCategory && r.level == level)
				out.push_back(r.text);
		return out;
	}
}

// 16 phantom points against 15 tracks: the warning, false, nothing new in the geometry view; the panel's
// points have lost the track too short to count.
TEST(CalibrationRunPanel, PhantomAndTrackCountsThatDisagreeStopTheRun)
{
	PointLists points = pointLists(projectAll(deviceCameras(truthParameters(), kCalibrationRunTestWidth, kCalibrationRunTestHeight), helixMarkers()));
	// Track 10: a marker seen in one frame only, below the minimum track length.
	points[0].push_back(PointInfo{{5, 5}, 3.0, 10});
	RunFixture f(&points);
	std::vector<Eigen::Vector3d> sixteen = f.markers;
	for (int k = 0; k < 6; ++k)
		sixteen.push_back(Eigen::Vector3d(100 + k, 0, 0));
	f.calibration->setPhantomPoints(sixteen, false);
	f.openPanel();
	const size_t before = f.geometryObjects();
	LogRecorder log(1);
	CalibrationRun run(*f.panel);
	EXPECT_FALSE(run.runCalibration());
	const auto warnings = messages(log, 3);
	ASSERT_EQ(warnings.size(), 1u);
	EXPECT_EQ(warnings[0], "Number of phantom points (16) and number of tracks (10) do not match");
	EXPECT_EQ(f.geometryObjects(), before);
	EXPECT_TRUE(messages(log, 2).empty()) << "no summary";
	EXPECT_EQ(CalibrationRun::trackCount(f.panel->points()), 10) << "the one-frame track is gone";
	PointLists inAlgorithm;
	f.calibration->imagePoints(inAlgorithm);
	EXPECT_EQ(CalibrationRun::trackCount(inAlgorithm), 10);
}

// A marker the tracking could not join across a gap comes as two tracks: Calibrate pairs both pieces with
// that marker, as the calibration's own run does, and calibrates instead of refusing the count.
TEST(CalibrationRunPanel, APieceOfASplitTrackIsPairedWithItsMarker)
{
	PointLists points = pointLists(projectAll(deviceCameras(truthParameters(), kCalibrationRunTestWidth, kCalibrationRunTestHeight), helixMarkers()));
	const int markers = int(helixMarkers().size());
	// Marker 3 hidden in frames 16 and 17 and tracked as a new track afterwards.
	for (size_t frame = 16; frame < points.size(); ++frame)
	{
		auto& list = points[frame];
		for (auto it = list.begin(); it != list.end();)
			if (it->trackId == 3 && frame < 18)
				it = list.erase(it);
			else
			{
				if (it->trackId == 3)
					it->trackId = markers;
				++it;
			}
	}
	RunFixture f(&points);
	f.openPanel();
	LogRecorder log(1);
	EXPECT_TRUE(CalibrationRun(*f.panel).runCalibration());
	EXPECT_TRUE(log.contains(3, "CT.Calibration", "tracks were paired with")) << "the pairing is reported";
	EXPECT_EQ(CalibrationRun::trackCount(f.panel->points()), markers) << "the panel shows the paired tracks";
	Eigen::Matrix3d K;
	std::vector<Eigen::Matrix3d> R;
	std::vector<Eigen::Vector3d> t, X;
	double mre = 0.0;
	f.calibration->getResults(K, R, t, X, mre);
	EXPECT_LT(mre, 0.5);
}

// Calibrate without tracks says to extract and track the points first; a Calibrate that fails leaves no
// diagnostic file (camera start values, phantom points) in the working folder or the output folder.
TEST(CalibrationRunPanel, NoTracksAskForExtractionAndAFailedRunWritesNoFiles)
{
	const fs::path previous = fs::current_path();
	const fs::path working = fs::temp_directory_path() / ("calibrate-cwd-" + std::to_string(::getpid()));
	fs::create_directories(working);
	fs::current_path(working);
	struct Case
	{
		const char* name;
		bool tracks;
	};
	for (const Case& c : {Case{"no tracks", false}, Case{"collinear tracks", true}})
	{
		SCOPED_TRACE(c.name);
		RunFixture f;
		PointLists points(size_t(f.set->size()));
		if (c.tracks)
			for (size_t frame = 0; frame < points.size(); ++frame)
				for (int k = 0; k < int(f.markers.size()); ++k)
					points[frame].push_back(PointInfo{{100.0 + 10 * k, 100.0}, 3.0, k});
		f.calibration->setImagePoints(points);
		f.openPanel();
		LogRecorder log(1);
		EXPECT_FALSE(CalibrationRun(*f.panel).runCalibration());
		const bool asked = log.contains(3, kCategory, "Calibrate needs tracked marker points: extract the points");
		EXPECT_EQ(asked, !c.tracks);
		for (const fs::path& folder : {working, f.folder})
			for (const char* file : {"Kinit.txt", "X0.txt", "x.txt"})
				EXPECT_FALSE(fs::exists(folder / file)) << folder << " holds " << file;
	}
	fs::current_path(previous);
	fs::remove_all(working);
}

// The exact case of the acceptance: 16 phantom points and 15 tracks.
TEST(CalibrationRunPanel, SixteenPointsFifteenTracks)
{
	RunFixture f;
	std::vector<Eigen::Vector3d> sixteen;
	for (int k = 0; k < 16; ++k)
		sixteen.push_back(Eigen::Vector3d(10 * std::cos(k), 10 * std::sin(k), k));
	f.calibration->setPhantomPoints(sixteen, false);
	PointLists points(36);
	for (int frame = 0; frame < 36; ++frame)
		for (int k = 0; k < 15; ++k)
			points[size_t(frame)].push_back(PointInfo{{100.0 + 20 * k, 50.0 + frame}, 3.0, k});
	f.calibration->setImagePoints(points);
	f.openPanel();
	LogRecorder log(1);
	EXPECT_FALSE(CalibrationRun(*f.panel).runCalibration());
	EXPECT_EQ(messages(log, 3), std::vector<std::string>{"Number of phantom points (16) and number of tracks (15) do not match"});
}

// A successful run: the fourteen-line summary with the fitted device, three label sets and the circle of
// the initial estimate in the geometry view, the geometry shown instead of the 2-D view, the errors, and
// both plots filled.
TEST(CalibrationRunPanel, SuccessfulRunSummaryLabelsCircleAndPlots)
{
	RunFixture f;
	f.openPanel();
	ASSERT_NE(f.panel->geometryView(), nullptr);
	// The device parameters the run may change: the device's own (bits 0 to 7), not the start angle or
	// the reconstruction's placement (which the generating run does not have).
	for (int bit = 0; bit < 14; ++bit)
		f.check(CalibrationRun::kDeviceCheckBoxes[bit])->setChecked(bit < 8);
	const size_t before = f.geometryObjects();
	LogRecorder log(1);
	QTest::mouseClick(f.button("pushButtonCalibrate"), Qt::LeftButton);

	const auto infos = messages(log, 2);
	ASSERT_GE(infos.size(), 2u);
	const std::string& summary = infos[0];
	const char* labels[14] = {"SrcPatDist ", "SrcDetDist ", "Tilt ", "AngleRange ", "DetOffsetX ", "DetRotation ", "DetShearX ",
		"DetShearY ", "AngleStart ", "ReconOffsetX ", "ReconOffsetY ", "ReconOffsetZ ", "ReconRotX ", "ReconRotY "};
	std::vector<std::string> lines;
	std::istringstream in(summary);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	ASSERT_EQ(lines.size(), 14u) << summary;
	EXPECT_EQ(summary.back(), '\n');
	std::vector<double> values;
	for (size_t i = 0; i < 14; ++i)
	{
		ASSERT_EQ(lines[i].rfind(labels[i], 0), 0u) << lines[i];
		values.push_back(std::stod(lines[i].substr(std::string(labels[i]).size())));
	}
	// Six significant digits of the fitted device, which is the generating one.
	EXPECT_NEAR(values[0], 700.0, 0.7);
	EXPECT_NEAR(values[1], 1200.0, 1.2);
	EXPECT_NEAR(values[3], 200.0, 0.02);
	EXPECT_NEAR(values[4], 5.0, 0.02);
	const Vision::DeviceParameters fitted = f.calibration->getDeviceParameters();
	std::ostringstream first;
	first << "SrcPatDist " << fitted.sourcePatDistance;
	EXPECT_EQ(lines[0], first.str());
	EXPECT_EQ(infos.back().rfind("Mean reprojection error: ", 0), 0u);
	bool absolute = false, relative = false;
	for (const std::string& m : messages(log, 1))
	{
		absolute |= m.rfind("Error ground-truth to final (absolute position): ", 0) == 0;
		relative |= m.rfind("Error ground-truth to final (relative position): ", 0) == 0;
	}
	EXPECT_TRUE(absolute && relative);

	// Labels: 10 + 10 + 10 and one circle.
	const auto& objects = f.panel->geometryView()->objects();
	ASSERT_EQ(objects.size(), before + 31);
	Eigen::Matrix3d K;
	std::vector<Eigen::Matrix3d> R;
	std::vector<Eigen::Vector3d> t, X;
	double mre = 0;
	f.calibration->getResults(K, R, t, X, mre);
	ASSERT_EQ(X.size(), 10u);
	for (size_t k = 0; k < 30; ++k)
	{
		const auto* label = dynamic_cast<const GlPoint*>(objects[before + k]);
		ASSERT_NE(label, nullptr);
		const size_t index = k % 10;
		EXPECT_EQ(label->labelText(), std::to_string(index));
		EXPECT_TRUE(label->labelVisible());
		EXPECT_TRUE(label->visible());
		EXPECT_EQ(label->pointSize(), 0.f) << "a label without a dot";
		ASSERT_EQ(label->points().size(), 1u);
		const Eigen::Vector3d p = label->points().front();
		if (k < 10)
		{
			EXPECT_LT((p - (f.markers[index] - Eigen::Vector3d::Ones())).norm(), 1e-12);
			EXPECT_TRUE(label->labelColor().isApprox(Eigen::Vector3d(1, 0, 0.5)));
		}
		else if (k < 20)
		{
			EXPECT_LT((p - (X[index] + Eigen::Vector3d::Ones())).norm(), 1e-12);
			EXPECT_TRUE(label->labelColor().isApprox(Eigen::Vector3d(1, 1, 1)));
		}
		else
		{
			EXPECT_LT((p - f.markers[index]).norm(), 1e-12);
			EXPECT_TRUE(label->labelColor().isApprox(Eigen::Vector3d(1, 1, 0)));
		}
	}
	const auto* circle = dynamic_cast<const GlCircle*>(objects[before + 30]);
	ASSERT_NE(circle, nullptr);
	const auto& [centre, radius, rotation] = f.calibration->initialCircleEstimate();
	EXPECT_LT((circle->center() - centre).norm(), 1e-9);
	EXPECT_NEAR(circle->radius(), radius, 1e-9);
	EXPECT_TRUE(circle->normal().isApprox(rotation.inverse().col(0).cross(rotation.inverse().col(1)).normalized(), 1e-9));

	EXPECT_TRUE(f.panel->view2D()->isHidden());
	EXPECT_FALSE(f.panel->geometryViewWidget()->isHidden());

	// The analysis: four position curves over 36 frames, two angular ones over 35 steps.
	GlPlotView* position = f.panel->positionDeviationPlot()->view();
	GlPlotView* angular = f.panel->angularDeviationPlot()->view();
	ASSERT_EQ(position->plotData().size(), 4u);
	ASSERT_EQ(angular->plotData().size(), 2u);
	EXPECT_EQ(position->plotData()[0].points.size(), 36u);
	EXPECT_EQ(angular->plotData()[0].points.size(), 35u);
	EXPECT_EQ(position->plotData()[1].style, "r.");
	EXPECT_EQ(angular->plotData()[1].style, "g-");
	EXPECT_EQ(position->title(), "Position deviation (red = source, green = detector, solid = in-plane, dashed = out-of-plane)");
	EXPECT_FALSE(f.panel->positionDeviationPlot()->isHidden());
	// 36 frames over 200°: every step 200/35°.
	for (const auto& curve : angular->plotData())
		for (const auto& p : curve.points)
			EXPECT_NEAR(p.y(), 200.0 / 35.0, 1e-3);
	// The device turns rigidly: sources and detector centres on circles, to well under a tenth of a millimetre.
	for (const auto& curve : position->plotData())
		for (const auto& p : curve.points)
			EXPECT_LT(std::abs(p.y()), 0.05);
	// The camera: the scene 4.5 m in front after a turn of −50° about x (the view holds the camera's placement).
	const Eigen::Matrix4d view = f.panel->geometryView()->matrix().inverse();
	EXPECT_LT((view.block<3, 1>(0, 3) - Eigen::Vector3d(0, 0, -4500)).norm(), 1e-9);
	EXPECT_LT((view.block<3, 3>(0, 0) - Eigen::AngleAxisd(-50.0 * std::numbers::pi / 180.0, Eigen::Vector3d::UnitX()).toRotationMatrix()).norm(), 1e-12);

	// Pictures of the geometry view and the two plots after the run, as the shown window lays them out,
	// side by side, for a look by eye.
	if (GL::hasCurrentContext())
	{
		f.window.resize(1400, 1000);
		f.window.show();
		ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.window));
		QTest::qWait(50);
		std::vector<QImage> pictures;
		for (InteractiveView* view : {f.panel->geometryViewWidget(), static_cast<InteractiveView*>(f.panel->positionDeviationPlot()),
				 static_cast<InteractiveView*>(f.panel->angularDeviationPlot())})
		{
			ASSERT_GT(view->width(), 50);
			ASSERT_GT(view->height(), 50);
			// The widget's own painting: the picture with the overlays (labels, axes) over it.
			pictures.push_back(view->grab().toImage());
		}
		int width = 0, height = 0;
		for (const QImage& p : pictures)
		{
			width += p.width() + 6;
			height = std::max(height, p.height());
		}
		QImage sheet(width, height, QImage::Format_RGB32);
		sheet.fill(Qt::darkGray);
		QPainter painter(&sheet);
		int x = 0;
		for (const QImage& p : pictures)
		{
			painter.drawImage(x, 0, p);
			x += p.width() + 6;
		}
		painter.end();
		QDir().mkpath(QString::fromStdString(kCalibrationRunTestScreens));
		EXPECT_TRUE(sheet.save(QString::fromStdString(kCalibrationRunTestScreens + "/calibration-run.png")));
		// The numbered labels are painted: text pixels in the nominal points' colour (1, 0, 0.5).
		const QImage& geometry = pictures[0];
		int pink = 0;
		for (int y = 0; y < geometry.height(); ++y)
			for (int x2 = 0; x2 < geometry.width(); ++x2)
			{
				const QRgb p = geometry.pixel(x2, y);
				pink += qRed(p) > 180 && qGreen(p) < 60 && qBlue(p) > 60 && qBlue(p) < 200;
			}
		EXPECT_GT(pink, 0);
		// The overlay paints the 30 labels, each in its colour, inside the view (the phantom is small
		// seen from 4.5 m: they crowd the view's centre).
		const GeometryLabelOverlay* overlay = CalibrationRun::labelOverlay(f.panel->geometryViewWidget());
		ASSERT_NE(overlay, nullptr);
		const auto painted = overlay->labels();
		ASSERT_EQ(painted.size(), 30u);
		for (size_t k = 0; k < 30; ++k)
		{
			EXPECT_EQ(painted[k].text.toStdString(), std::to_string(k % 10));
			const QColor expected = k < 10 ? QColor::fromRgbF(1, 0, 0.5) : k < 20 ? QColor(Qt::white) : QColor(Qt::yellow);
			EXPECT_EQ(painted[k].colour.rgb(), expected.rgb()) << k;
			EXPECT_TRUE(QRectF(0, 0, geometry.width(), geometry.height()).contains(painted[k].position)) << k;
		}
	}

	// A second run adds its own set beside the first; the analysis replaces the curves.
	CalibrationRun(*f.panel).calibrate();
	EXPECT_EQ(f.panel->geometryView()->objects().size(), before + 62);
	EXPECT_EQ(position->plotData().size(), 4u);
}

// "Run" with tracks: nothing extracted or tracked, "points.txt" not written, "phantom.txt" written, the
// calibration saved after the successful run. With "Custom" checked the phantom's own count decides.
TEST(CalibrationRunPanel, RunAllWithTracksWritesPhantomAndCalibrationOnly)
{
	RunFixture f;
	const fs::path phantomFile = f.folder / "custom.txt";
	{
		std::ofstream out(phantomFile);
		out << f.markers.size() << "\n";
		for (const auto& m : f.markers)
			out << m.x() << " " << m.y() << " " << m.z() << "\n";
	}
	ASSERT_TRUE(f.calibration->setPhantom(phantomFile.string()));
	f.openPanel();
	ASSERT_TRUE(f.check("checkBoxCustomPhantom")->isChecked());
	{
		// The spin box disagrees with the phantom; "Custom" makes the phantom's count decide.
		QSignalBlocker block(f.spin("spinBoxPhantomSpheres"));
		f.spin("spinBoxPhantomSpheres")->setValue(12);
	}
	Boxes boxes;
	LogRecorder log(1);
	QTest::mouseClick(f.button("pushButtonRun"), Qt::LeftButton);
	EXPECT_TRUE(boxes.shown.empty());
	EXPECT_FALSE(fs::exists(f.folder / "points.txt")) << "tracks existed: nothing extracted or saved";
	EXPECT_TRUE(fs::exists(f.folder / "phantom.txt"));
	EXPECT_TRUE(fs::exists(f.folder / "P.txt"));
	EXPECT_TRUE(fs::exists(f.folder / "deviceParameters.xml"));

	// Without "Custom" the spin box (12) disagrees with the ten tracks: the box, nothing run or saved.
	fs::remove(f.folder / "phantom.txt");
	fs::remove(f.folder / "P.txt");
	{
		QSignalBlocker block(f.check("checkBoxCustomPhantom"));
		f.check("checkBoxCustomPhantom")->setChecked(false);
	}
	const size_t objects = f.geometryObjects();
	QTest::mouseClick(f.button("pushButtonRun"), Qt::LeftButton);
	ASSERT_EQ(boxes.shown.size(), 1u);
	EXPECT_EQ(boxes.shown[0].kind, Prompts::MessageKind::Information);
	EXPECT_EQ(boxes.shown[0].title, "CBCT calibration");
	EXPECT_EQ(boxes.shown[0].text, "Could not track all phantoms points. Please fix tracks using tools in point extraction tab and "
								   "then run calibration from calibration tab.");
	EXPECT_TRUE(fs::exists(f.folder / "phantom.txt")) << "the phantom is always written";
	EXPECT_FALSE(fs::exists(f.folder / "P.txt"));
	EXPECT_EQ(f.geometryObjects(), objects);
}

// A failed run saves nothing: earlier result files stay as they were; the failure is reported.
TEST(CalibrationRunPanel, FailedRunIsNeverSaved)
{
	// Every point in one place: the pose stage cannot give a camera.
	PointLists points(36);
	for (auto& frame : points)
		for (int k = 0; k < 10; ++k)
			frame.push_back(PointInfo{{500.0, 400.0}, 3.0, k});
	RunFixture f(&points);
	f.openPanel();
	{
		QSignalBlocker block(f.spin("spinBoxPhantomSpheres"));
		f.spin("spinBoxPhantomSpheres")->setValue(10);
	}
	{
		std::ofstream(f.folder / "P.txt") << "earlier result\n";
	}
	Boxes boxes;
	LogRecorder log(1);
	f.panel->onRunAll();
	EXPECT_TRUE(boxes.shown.empty());
	const auto errors = messages(log, 4);
	ASSERT_GE(errors.size(), 2u);
	EXPECT_EQ(errors[0], "Calibration failed");
	EXPECT_NE(errors.back().find("no calibration results were saved"), std::string::npos) << errors.back();
	std::ifstream in(f.folder / "P.txt");
	std::string line;
	std::getline(in, line);
	EXPECT_EQ(line, "earlier result");
	EXPECT_TRUE(fs::exists(f.folder / "phantom.txt"));
}

// "Save calibration": the chosen folder gets the results; a cancelled dialog writes nothing and says so.
TEST(CalibrationRunPanel, SaveCalibrationIntoTheChosenFolderOrNothingWhenCancelled)
{
	RunFixture f;
	f.openPanel();
	ASSERT_TRUE(CalibrationRun(*f.panel).runCalibration());
	const fs::path chosen = f.folder / "chosen";
	fs::create_directories(chosen);
	QString answer = QString::fromStdString(chosen.string());
	QString askedKey;
	QtHelpers::setDialogAnswerSource([&](const QtHelpers::DialogRequest& r) {
		askedKey = r.key;
		return answer;
	});
	QTest::mouseClick(f.button("pushButtonSaveCalibration"), Qt::LeftButton);
	EXPECT_EQ(askedKey, "saveCbctCalib");
	EXPECT_TRUE(fs::exists(chosen / "K.txt"));

	answer.clear();
	const fs::path untouched = f.folder / "untouched";
	LogRecorder log(1);
	f.panel->onSaveCalibration();
	QtHelpers::setDialogAnswerSource({});
	EXPECT_NE(messages(log, 2).front().find("Saving the calibration was cancelled"), std::string::npos);
	EXPECT_TRUE(messages(log, 4).empty()) << "a cancel is no error";
	EXPECT_FALSE(fs::exists(fs::current_path() / "K.txt"));
}

// "Run" without tracks on real frames (ten 128² frames of six dark markers): extraction and tracking
// first, "points.txt" and "phantom.txt" in the output folder; the calibration is saved exactly when
// its run succeeded.
TEST(CalibrationRunPanel, RunAllWithoutTracksExtractsTracksAndSavesThePoints)
{
	namespace P = CalibrationPanelTesting;
	const fs::path folder = fs::path(testing::TempDir()) / ("calibration-runall-" + std::to_string(::getpid()));
	fs::remove_all(folder);
	fs::create_directories(folder);
	// Cone-beam data, as the algorithm accepts only such sets (its run writes the geometry into them).
	P::PanelHarness h(10, [](SharedImageSet& set) { CT::Utils::makeConeBeamData(set); }, [&](ConeBeamCalibration& a) {
		a.setOutputFolder(folder.string());
		std::vector<Eigen::Vector3d> markers;
		for (int m = 0; m < P::kMarkers; ++m)
			markers.push_back(P::marker(m));
		a.setPhantomPoints(markers, false);
	});
	ASSERT_EQ(CalibrationRun::trackCount(h.panel->points()), 0);
	{
		QSignalBlocker block(h.widget<QSpinBox>("spinBoxPhantomSpheres"));
		h.widget<QSpinBox>("spinBoxPhantomSpheres")->setValue(P::kMarkers);
	}
	Boxes boxes;
	LogRecorder log(1);
	h.widget<QPushButton>("pushButtonRun")->click();
	EXPECT_EQ(CalibrationRun::trackCount(h.panel->points()), P::kMarkers);
	EXPECT_TRUE(fs::exists(folder / "points.txt"));
	EXPECT_TRUE(fs::exists(folder / "phantom.txt"));
	EXPECT_TRUE(boxes.shown.empty());
	const bool failed = !messages(log, 4).empty();
	EXPECT_EQ(fs::exists(folder / "P.txt"), !failed) << "saved exactly after a successful run";
	h.close();
	fs::remove_all(folder);
}

// "Run" on frames that show no marker (four blank 128² frames): the chain stops after the extraction with
// the reason in a box and as an error; nothing is tracked, and neither "points.txt" nor "phantom.txt" is
// written into the output folder.
TEST(CalibrationRunPanel, RunAllStopsAfterAnExtractionWithoutMarkers)
{
	namespace P = CalibrationPanelTesting;
	const fs::path folder = fs::path(testing::TempDir()) / ("calibration-runall-blank-" + std::to_string(::getpid()));
	fs::remove_all(folder);
	fs::create_directories(folder);
	P::PanelHarness h(4, [](SharedImageSet& set) {
		for (int i = 0; i < set.size(); ++i)
		{
			auto* frame = dynamic_cast<TypedImage<uint16_t>*>(set.mem(i));
			ASSERT_NE(frame, nullptr);
			for (int y = 0; y < frame->descriptor().height; ++y)
				for (int x = 0; x < frame->descriptor().width; ++x)
					frame->at(x, y) = 50000;
		}
		CT::Utils::makeConeBeamData(set);
	}, [&](ConeBeamCalibration& a) { a.setOutputFolder(folder.string()); });
	Boxes boxes;
	LogRecorder log(1);
	h.widget<QPushButton>("pushButtonRun")->click();
	EXPECT_EQ(CalibrationRun::trackCount(h.panel->points()), 0);
	ASSERT_EQ(boxes.shown.size(), 1u);
	EXPECT_NE(boxes.shown[0].text.toStdString().find("No markers were found in any of the 4 frames"), std::string::npos)
		<< boxes.shown[0].text.toStdString();
	EXPECT_EQ(boxes.shown[0].text.indexOf("Could not track"), -1);
	const auto errors = messages(log, 4);
	ASSERT_EQ(errors.size(), 1u);
	EXPECT_NE(errors[0].find("nothing was tracked or saved"), std::string::npos) << errors[0];
	EXPECT_FALSE(fs::exists(folder / "points.txt"));
	EXPECT_FALSE(fs::exists(folder / "phantom.txt"));
	h.close();
	fs::remove_all(folder);
}
