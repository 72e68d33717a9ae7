#pragma once

// A tiny marker calibration scene for the panel tests: ten 128 × 128 frames with dark discs at the
// projections of six markers on a helix, seen from a source turning 4° per frame around the helix
// axis, and the panel opened on it in a main window.

#include "ct/calibration/ConeBeamCalibration.h"
#include "ct/gui/calibration/ConeBeamCalibrationController.h"
#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/calibration/MarkerFrameRendering.h"

#include "host/gui/DataModel.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/SharedImageSet.h"

#include <cmath>
#include <functional>
#include <memory>
#include <vector>
#include <numbers>

namespace Ostrelan::CT::CalibrationPanelTesting
{
	constexpr int kSize = 128;
	constexpr int kMarkers = 6;
	constexpr double kDiscRadius = 4.5;

	/// Marker m of the helix: radius 35 mm, 60° and 12 mm apart, centred on the axis.
	inline Eigen::Vector3d marker(int m)
	{
		const double angle = m * std::numbers::pi / 3.0;
		return {35.0 * std::cos(angle), 35.0 * std::sin(angle), -30.0 + 12.0 * m};
	}

	/// Pixel position of marker m in frame k: the helix turned by 4° k about its axis (z), seen by a
	/// pinhole 400 mm away along −y with a focal length of 500 pixels, the axis through the image centre.
	inline Eigen::Vector2d projection(int frame, int m)
	{
		const double turn = frame * std::numbers::pi / 45.0;
		const Eigen::Vector3d p = marker(m);
		const double x = std::cos(turn) * p.x() - std::sin(turn) * p.y();
		const double y = std::sin(turn) * p.x() + std::cos(turn) * p.y();
		const double depth = 400.0 + y;
		return {kSize / 2.0 + 500.0 * x / depth, kSize / 2.0 - 500.0 * p.z() / depth};
	}

	inline std::unique_ptr<SharedImageSet> helixFrames(int frames)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int k = 0; k < frames; ++k)
		{
			std::vector<MarkerFrameRendering::Disc> discs;
			for (int m = 0; m < kMarkers; ++m)
			{
				const Eigen::Vector2d c = projection(k, m);
				discs.push_back({c.x(), c.y(), kDiscRadius});
			}
			set->add(std::unique_ptr<MemImage>(MarkerFrameRendering::renderFrame(kSize, kSize, discs)));
		}
		return set;
	}

	/// The panel on its algorithm and projections in a main window, closed in the order the host
	/// closes it: panel, algorithm, data.
	class PanelHarness
	{
	public:
		explicit PanelHarness(int frames = 10, const std::function<void(SharedImageSet&)>& prepareData = {},
			const std::function<void(ConeBeamCalibration&)>& prepareAlgorithm = {}, bool openPanel = true)
		{
			// The plug-in's shaders (the geometry view's) and registrations.
			PluginTest::ensurePlugin();
			auto frameSet = helixFrames(frames);
			set = frameSet.get();
			if (prepareData)
				prepareData(*set);
			window.resize(1000, 800);
			window.dataModel()->add(std::move(frameSet), "projections");
			window.selectData({set});
			algorithm = std::make_unique<ConeBeamCalibration>(set);
			if (prepareAlgorithm)
				prepareAlgorithm(*algorithm);
			if (openPanel)
				open();
		}

		void open()
		{
			auto controller = std::make_unique<ConeBeamCalibrationController>(algorithm.get());
			panel = controller.get();
			// As the main window names a panel without a title: the last part of the menu path.
			panel->setTitle("Cone-beam Calibration");
			panel->setMainWindow(&window);
			panel->init();
			window.addController(std::move(controller));
		}

		void close()
		{
			if (panel)
				window.removeController(panel);
			panel = nullptr;
		}

		~PanelHarness() { close(); }

		template <typename T>
		T* widget(const char* name) const
		{
			return panel->findChild<T*>(QString::fromLatin1(name));
		}

		MainWindowBase window;
		SharedImageSet* set = nullptr;
		std::unique_ptr<ConeBeamCalibration> algorithm;
		ConeBeamCalibrationController* panel = nullptr;
	};
}
