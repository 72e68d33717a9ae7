#pragma once
// The fixture of the initialisation panel tests: two X-ray shots of a known legacy geometry (so known
// projection matrices), a 32³ volume with one bright voxel, a registration on them, and the main window
// whose first 2-D view shows the shots and whose first view group shows the volume.

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/GeometryUtils.h"
#include "ct/registration/XRay2D3DRegistrationAlgorithm.h"
#include "ct/registration/XRay2D3DRegistrationInitialization.h"
#include "host/core/Log.h"
#include "host/gl/GlSliceView.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/ViewGroup.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "tests/common/LogCapture.h"
#include "tests/ct/PluginTestUtils.h"

#include <Eigen/Geometry>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace Ostrelan::CT::InitializationPanelTest
{
	constexpr int kShotPixels = 64;
	constexpr double kShotPixel = 3.75; // mm: a 240 mm detector
	constexpr int kVolume = 32;
	constexpr double kVoxel = 4.0;
	/// The bright voxel of the volume.
	const Eigen::Vector3i kBright(20, 13, 17);

	using Ostrelan::TestSupport::LogCapture;

	/// Two shots 90° apart: SDD 1000 mm, SPD 600 mm, 64² pixels of 3.75 mm, iso at the origin.
	inline std::unique_ptr<SharedImageSet> makeShots()
	{
		auto set = std::make_unique<SharedImageSet>();
		ImageDescriptor d(PixelType::Float, kShotPixels, kShotPixels);
		d.setSpacing(kShotPixel, kShotPixel, 1.0, true);
		for (int i = 0; i < 2; ++i)
		{
			auto image = TypedImage<float>::create(d);
			// A faint gradient, so that a screenshot shows where the frame is.
			for (int k = 0; k < kShotPixels * kShotPixels; ++k)
				image->pointer()[k] = 0.2f * float(k % kShotPixels) / kShotPixels;
			set->add(std::unique_ptr<MemImage>(std::move(image)));
		}
		set->setModality(Data::XRay);
		Utils::makeConeBeamData(*set);
		ConeBeamGeometry& g = ConeBeamMetadata::get(*set).geometry();
		g.m_pars[ConeBeamGeometry::SourceDetDistance] = 1000.0;
		g.m_pars[ConeBeamGeometry::SourcePatDistance] = 600.0;
		g.m_pars[ConeBeamGeometry::DetSizeX] = kShotPixels * kShotPixel;
		g.m_pars[ConeBeamGeometry::DetSizeY] = kShotPixels * kShotPixel;
		g.m_pars[ConeBeamGeometry::ReconSize] = 200.0;
		g.m_pars[ConeBeamGeometry::AngleRange] = 180.0; // two frames: 0° and 90°
		g.m_useMatrices = false;
		return set;
	}

	/// 32³ voxels of 4 mm centred at the origin, zero but for one bright voxel.
	inline std::unique_ptr<SharedImageSet> makeVolume()
	{
		ImageDescriptor d(PixelType::Float, kVolume, kVolume, kVolume);
		d.setSpacing(kVoxel, kVoxel, kVoxel, true);
		auto image = TypedImage<float>::create(d);
		std::fill(image->pointer(), image->pointer() + image->size(), 0.0f);
		image->pointer()[(size_t(kBright.z()) * kVolume + size_t(kBright.y())) * kVolume + size_t(kBright.x())] = 100.0f;
		auto set = std::make_unique<SharedImageSet>(std::unique_ptr<MemImage>(std::move(image)));
		set->setModality(Data::CT);
		return set;
	}

	/// The analytic projection of a world point into a frame, through the frame's world-to-clip matrix
	/// (image row 0 at the top): pixel coordinates (u right, v down; pixel centres at integers).
	inline Eigen::Vector2d pixelOf(const SharedImageSet& shots, int frame, const Eigen::Vector3d& X)
	{
		const Eigen::Vector4d c = GeometryUtils::matrixGlToImage(shots, frame) * X.homogeneous();
		const double x = c.x() / c.w(), y = c.y() / c.w();
		return Eigen::Vector2d((x + 1.0) / 2.0 * kShotPixels - 0.5, (1.0 - y) / 2.0 * kShotPixels - 0.5);
	}

	/// A pixel position of a frame as the world point of the frame's image plane.
	inline Eigen::Vector3d pixelToWorld(const SharedImageSet& shots, int frame, const Eigen::Vector2d& p)
	{
		return (shots.get(frame)->pixelToWorldMatrix() * Eigen::Vector4d(p.x(), p.y(), 0.0, 1.0)).head<3>();
	}

	/// A world point of the frame's image plane as a pixel position.
	inline Eigen::Vector2d worldToPixel(const SharedImageSet& shots, int frame, const Eigen::Vector3d& w)
	{
		return (shots.get(frame)->worldToPixelMatrix() * w.homogeneous()).head<2>();
	}

	/// Distance of a point from the line through a and b (2-D).
	inline double lineDistance(const Eigen::Vector2d& p, const Eigen::Vector2d& a, const Eigen::Vector2d& b)
	{
		const Eigen::Vector2d d = (b - a).normalized();
		const Eigen::Vector2d r = p - a;
		return std::abs(r.x() * d.y() - r.y() * d.x());
	}

	class Suite : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			PluginTest::ensurePlugin();
			window = std::make_unique<MainWindowBase>();
			window->resize(1000, 800);
			window->show();
			ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
			shots = makeShots();
			volume = makeVolume();
			ASSERT_NE(volume->gl(-1), nullptr);
			registration = std::make_unique<XRay2D3DRegistrationAlgorithm>(*shots, *volume);
			view = window->display()->view2D(0);
			group = window->display()->viewGroup(0);
			ASSERT_NE(view, nullptr);
			ASSERT_NE(group, nullptr);
			view->resize(256, 256);
			showShot(0);
		}
		void TearDown() override
		{
			registration.reset();
			window.reset();
		}

		/// Makes the 2-D view show frame i of the shots, the whole frame in the view.
		void showShot(int i)
		{
			SharedImageSet& s = registration->shotsWithGeom();
			GlSliceView* slice = view->sliceView();
			slice->slice().slice().pose = s.get(i)->matrixToWorld();
			slice->slice().slice().sizes = Eigen::Vector2d(kShotPixels * kShotPixel / 2.0, kShotPixels * kShotPixel / 2.0);
			slice->setFrame(i);
			view->requestUpdate();
		}

		/// The widget position of a world point of the shown shot (nearest pixel).
		QPoint widgetOf(const Eigen::Vector3d& world)
		{
			GlSliceView* slice = view->sliceView();
			slice->resize(view->width(), view->height());
			slice->updateViewState();
			const Eigen::Vector3d w = slice->viewState().project(world);
			return QPoint(int(std::floor(w.x())), view->height() - 1 - int(std::floor(w.y())));
		}

		std::unique_ptr<MainWindowBase> window;
		std::unique_ptr<SharedImageSet> shots;
		std::unique_ptr<SharedImageSet> volume;
		std::unique_ptr<XRay2D3DRegistrationAlgorithm> registration;
		ImageView2D* view = nullptr;
		ViewGroup* group = nullptr;
	};
}
