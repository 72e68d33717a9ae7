// Cancel in the DRR registration's window run (offscreen, GL on llvmpipe): on a tiny scan of many shots,
// Compute, and Cancel clicked as soon as the bar has moved off 0 while the shots are compared with their
// DRRs at the start pose. The run ends cancelled before its search evaluates anything, the bar moved
// before the click, and the log holds no error.

#include "ct/gui/registration/Gl2D3DRegistrationController.h"
#include "ct/registration/Gl2D3DRegistration.h"

// After the plug-in headers: the fixture names the host's Utils inside the CT namespace.
#include "tests/ct/registration/RegistrationFixture.h"

#include "host/core/Log.h"
#include "host/core/PluginManager.h"
#include "host/gui/DataModel.h"
#include "host/gui/GuiProgress.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/SharedImageSet.h"

#include <QCoreApplication>
#include <QImage>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

using namespace Ostrelan;
using namespace Ostrelan::CT;
namespace Fx = Ostrelan::CT::RegistrationFixture;

namespace
{
	const std::string kDrrCancelTestLibrary = std::string(OSTRELAN_BINARY_DIR) + "/lib/libOstrelanCT.so";
	const std::string kDrrCancelScreens = std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots";

	/// The highest value any bar of the window's progress shows now (0 … 1000; busy bars count 0).
	int shownBarValue(const GuiProgress& progress)
	{
		int value = 0;
		for (const QProgressBar* bar : progress.bars())
			if (bar->maximum() > 0)
				value = std::max(value, bar->value());
		return value;
	}
}

TEST(DrrRegistrationCancel, CancelWhileTheShotsAreComparedEndsTheRunAtOnceWithoutAnError)
{
	PluginManager manager;
	const auto loaded = manager.load(kDrrCancelTestLibrary);
	ASSERT_TRUE(loaded.ok()) << loaded.error;
	{
		MainWindowBase window;
		window.resize(900, 700);
		window.show();
		ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
		// A tiny scan of many shots: each shot is compared in a few milliseconds, all of them take long
		// enough for the bar to be seen moving.
		constexpr int kShots = 128;
		auto v = Fx::makeVolume(Fx::phantom(), 24, 4.0);
		SharedImageSet* volume = v.get();
		window.dataModel()->add(std::move(v), "volume");
		auto s = Fx::makeShots(kShots, 180.0, {}, 16);
		SharedImageSet* shots = s.get();
		window.dataModel()->add(std::move(s), "shots");
		window.selectData({shots, volume});
		auto* panel = dynamic_cast<Gl2D3DRegistrationController*>(window.openAlgorithm("CT.Gl2D3DRegistration"));
		ASSERT_NE(panel, nullptr) << window.lastError().toStdString();
		auto* reg = dynamic_cast<Gl2D3DRegistration*>(panel->algorithm());
		ASSERT_NE(reg, nullptr);
		ASSERT_NE(panel->computeButton(), nullptr);
		reg->p_parameterMode = Gl2D3DRegistration::ParameterMode::Global;
		// The pose penalty is asked once per finished evaluation of the search (on the run's thread).
		std::atomic<int> searchEvaluations{0};
		reg->setPosePenalty([&](int, const double*) {
			++searchEvaluations;
			return 1.0;
		});
		const ConeBeamGeometry start = ConeBeamMetadata::get(*shots).geometry();

		GuiProgress& progress = *window.progress();
		bool clicked = false;
		int valueAtClick = 0, evaluationsAtClick = -1;
		QTimer watch;
		watch.setInterval(5);
		QObject::connect(&watch, &QTimer::timeout, [&]() {
			if (clicked || !window.runningAlgorithm())
				return;
			progress.showRecorded();
			const int value = shownBarValue(progress);
			if (value <= 0)
				return;
			clicked = true;
			valueAtClick = value;
			evaluationsAtClick = searchEvaluations.load();
			std::filesystem::create_directories(kDrrCancelScreens);
			window.grab().toImage().save(QString::fromStdString(kDrrCancelScreens + "/drr-registration-cancel.png"));
			QTest::mouseClick(progress.cancelButton(), Qt::LeftButton);
		});
		LogRecorder log;
		watch.start();
		QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
		watch.stop();
		QCoreApplication::processEvents();

		std::cout << "bar at the click " << valueAtClick / 10.0 << " %, search evaluations at the click " << evaluationsAtClick
				  << ", in all " << searchEvaluations.load() << "; status " << reg->status() << "\n";
		EXPECT_EQ(window.runningAlgorithm(), nullptr);
		ASSERT_TRUE(clicked) << "the bar never moved off 0 while the run went on";
		EXPECT_GT(valueAtClick, 0);
		EXPECT_LT(valueAtClick, 1000) << "clicked part way";
		EXPECT_EQ(evaluationsAtClick, 0) << "the click came while the shots were compared at the start pose";
		EXPECT_EQ(searchEvaluations.load(), 0) << "the search began after the Cancel";
		EXPECT_EQ(reg->status(), Algorithm::Cancelled);
		EXPECT_TRUE(window.statusBar()->currentMessage().contains("cancelled")) << window.statusBar()->currentMessage().toStdString();
		for (const Log::Record& r : log.records())
			EXPECT_LT(r.level, Log::ERROR) << "[" << r.category << "] " << r.text;
		EXPECT_EQ(ConeBeamMetadata::get(*shots).geometry().m_pars, start.m_pars) << "a run cancelled before its search changed the geometry";
		EXPECT_TRUE(panel->computeButton()->isEnabled()) << "the panel is usable again";
		window.closeAlgorithm(reg);
	}
	manager.unloadAll();
}
