// The display of cone-beam projection sets: the geometry visualisation (what each render mode sends to
// the GPU, and the picture it draws on llvmpipe), the display handler in 2-D and 3-D views of a display
// on Qt's off-screen platform, and the options panel driven with QTest events.

#include "tests/common/LogCapture.h"
#include "tests/ct/CircularScanFixture.h"
#include "tests/ct/CircularScanTestUtils.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/ConeBeamDisplayOptions.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/DetectorPropertiesDataComponent.h"
#include "ct/gui/ConeBeamDataDisplayHandler.h"
#include "ct/gui/ConeBeamGeometryVisualisation.h"
#include "ct/gui/GlGeometryView.h"
#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "ct/registry/GuiRegistrations.h"
#include "tests/ct/PluginTestUtils.h"
#include "host/core/Resource.h"
#include "host/gui/DataDisplayHandlerFactory.h"
#include <Eigen/Geometry>
#include "host/core/Log.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/GlRenderTarget.h"
#include "host/gl/GlSliceView.h"
#include "host/gl/GlVolumeView.h"
#include "host/gui/DataModel.h"
#include "host/gui/DisplayOptions2dWidget.h"
#include "host/gui/DisplayOptionsDock.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/ViewGroup.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/SharedImageSet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using Vis = ConeBeamGeometryVisualisation;

namespace
{
	/// A log capture that counts error records.
	class LogCapture : public Ostrelan::TestSupport::LogCapture
	{
	public:
		int count(const std::string& category, const std::string& text) const
		{
			return Ostrelan::TestSupport::LogCapture::count(4, category, text);
		}
	};

	std::unique_ptr<SharedImageSet> scan(int frames, bool cylindrical = false, int size = 16)
	{
		ScanFixture::CircularScan s;
		s.frames = frames;
		s.width = s.height = size;
		s.pixel = 48.0 / size;
		return s.makeProjections(PixelType::Float, cylindrical, [](int f, size_t k) { return double(k % 5 + f); });
	}

	ConeBeamDisplayOptions& options(SharedImageSet& set, int mode)
	{
		auto& o = ConeBeamDisplayOptions::getOrCreate(set);
		o.p_renderMode3d = ConeBeamDisplayOptions::RenderMode3d(mode);
		return o;
	}

	/// A display that counts the requests to redraw.
	class CountingDisplay : public DisplayWidgetMulti
	{
	public:
		void update() override
		{
			++updates;
			DisplayWidgetMulti::update();
		}
		int updates = 0;
	};

	/// A framebuffer bound for drawing a scene object directly, outside a view's render. The test context
	/// has no window, so its default framebuffer is incomplete: a draw there fails with
	/// GL_INVALID_FRAMEBUFFER_OPERATION, which stays pending and fails the next GL user that checks for
	/// errors (the reconstruction's projector). The previous binding and viewport come back at the end.
	class DirectDrawFramebuffer
	{
	public:
		DirectDrawFramebuffer(int width, int height)
		{
			glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &m_previous);
			glGetIntegerv(GL_VIEWPORT, m_viewport);
			glGenRenderbuffers(2, m_buffers);
			glBindRenderbuffer(GL_RENDERBUFFER, m_buffers[0]);
			glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
			glBindRenderbuffer(GL_RENDERBUFFER, m_buffers[1]);
			glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, width, height);
			glBindRenderbuffer(GL_RENDERBUFFER, 0);
			glGenFramebuffers(1, &m_fbo);
			glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_fbo);
			glFramebufferRenderbuffer(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, m_buffers[0]);
			glFramebufferRenderbuffer(GL_DRAW_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, m_buffers[1]);
			m_complete = glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
			glViewport(0, 0, width, height);
		}
		~DirectDrawFramebuffer()
		{
			glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(m_previous));
			glViewport(m_viewport[0], m_viewport[1], m_viewport[2], m_viewport[3]);
			glDeleteFramebuffers(1, &m_fbo);
			glDeleteRenderbuffers(2, m_buffers);
		}
		DirectDrawFramebuffer(const DirectDrawFramebuffer&) = delete;
		DirectDrawFramebuffer& operator=(const DirectDrawFramebuffer&) = delete;
		bool complete() const { return m_complete; }

	private:
		GLint m_previous = 0;
		GLint m_viewport[4] = {0, 0, 0, 0};
		GLuint m_fbo = 0;
		GLuint m_buffers[2] = {0, 0};
		bool m_complete = false;
	};

	/// Renders the view into a target (so that the view state exists) and returns the visualisation's record.
	const Vis::DrawRecord& drawOnce(Vis& vis, GlVolumeView& view, GlRenderTarget& target)
	{
		view.addObject(&vis);
		target.render(view, 64, 64, Eigen::Vector4f(0, 0, 0, 1));
		view.removeObject(&vis);
		return vis.lastDraw();
	}
}

// Which frames get an outline and which an image, by mode, selection and focus, from a hand-written table.
TEST(ConeBeamGeometryVisualisation, VisibilityAndImageTable)
{
	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	struct Case
	{
		int mode;
		std::vector<int> selection;
		int focus;
		std::vector<int> outlined;
		std::vector<int> images;
	};
	const std::vector<Case> cases = {
		{0, {}, 2, {}, {}},
		{1, {}, 2, {2}, {}},
		{1, {1, 3}, 0, {0}, {}},
		{2, {}, 2, {0, 1, 2, 3}, {}},
		{2, {1, 3}, 1, {1, 3}, {}},
		{3, {}, 2, {2}, {2}},
		// A set whose focus was never set (a freshly loaded one): its focus is frame 0.
		{3, {}, -1, {0}, {0}},
		{1, {}, -1, {0}, {}},
		{3, {1, 3}, 3, {1, 3}, {3}},
		{3, {1, 3}, 0, {1, 3}, {}},
		{4, {}, 2, {0, 1, 2, 3}, {2}},
		{4, {1, 3}, 1, {1, 3}, {1, 3}},
		{5, {}, 0, {0, 1, 2, 3}, {0, 1, 2, 3}},
		{5, {1, 3}, 1, {0, 1, 2, 3}, {0, 1, 2, 3}},
		{6, {1, 3}, 1, {0, 1, 2, 3}, {0, 1, 2, 3}},
	};
	GlVolumeView view;
	GlRenderTarget target;
	for (const Case& c : cases)
	{
		SCOPED_TRACE("mode " + std::to_string(c.mode) + " selection " + std::to_string(c.selection.size()) +
			" focus " + std::to_string(c.focus));
		auto set = scan(4);
		options(*set, c.mode);
		Selection selection(c.selection);
		if (c.focus >= 0)
			selection.setFocus(c.focus);
		set->setSelection(selection);
		ASSERT_EQ(set->focus(), std::max(c.focus, 0));
		Vis vis(*set);
		const auto& r = drawOnce(vis, view, target);
		EXPECT_EQ(r.mode, c.mode);
		EXPECT_EQ(r.outlinedFrames, c.outlined);
		EXPECT_EQ(r.imageFrames, c.images);
		// 16 line vertices per outlined flat frame; mode 6 uploads none; mode 0 nothing, not even points.
		const size_t lines = c.mode == 6 ? 0 : 16 * c.outlined.size();
		EXPECT_EQ(r.lineVertices.size(), lines);
		EXPECT_EQ(r.lineColours.size(), lines);
		EXPECT_EQ(r.sourcePoints, c.mode == 0 ? 0 : 4);
	}
}

// Outline vertex counts: flat 16, fan 18 (no source points), cylindrical 44; colours by role; a focused
// frame's detector is white, others light cyan, source ends yellow.
TEST(ConeBeamGeometryVisualisation, OutlineShapesAndColours)
{
	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	GlVolumeView view;
	GlRenderTarget target;
	const Eigen::Vector3f yellow(1, 1, 0), white(1, 1, 1), cyan(0.5f, 1, 1);
	{
		auto set = scan(3);
		options(*set, 2);
		set->setFocus(1);
		Vis vis(*set);
		const auto& r = drawOnce(vis, view, target);
		ASSERT_EQ(r.lineVertices.size(), 48u);
		for (int f = 0; f < 3; ++f)
		{
			const Eigen::Vector3f detector = f == 1 ? white : cyan;
			for (int v = 0; v < 16; ++v)
			{
				// Vertices 4, 6, 8, 10 of a frame are the source ends of the four rays.
				const bool sourceEnd = v >= 4 && v < 12 && v % 2 == 0;
				EXPECT_EQ(r.lineColours[size_t(16 * f + v)], sourceEnd ? yellow : detector) << f << " " << v;
			}
			// Every ray starts at the frame's source.
			for (int v = 4; v < 12; v += 2)
				EXPECT_LT((r.lineVertices[size_t(16 * f + v)] - Eigen::Vector3d(-100 * std::cos(2 * std::numbers::pi * f / 3),
					-100 * std::sin(2 * std::numbers::pi * f / 3), 0)).norm(), 1e-6);
		}
		EXPECT_EQ(r.sourcePoints, 3);
	}
	{
		auto set = scan(2, true);
		options(*set, 2);
		Vis vis(*set);
		EXPECT_EQ(drawOnce(vis, view, target).lineVertices.size(), 88u);
	}
	{
		auto set = scan(2);
		options(*set, 2);
		DetectorPropertiesDataComponent::getOrCreate(*set).p_curvature = DetectorPropertiesDataComponent::FANFLAT;
		Vis vis(*set);
		const auto& r = drawOnce(vis, view, target);
		EXPECT_EQ(r.lineVertices.size(), 36u);
		EXPECT_EQ(r.sourcePoints, 0);
		// The first segment joins the two source points, both yellow.
		EXPECT_EQ(r.lineColours[4], yellow);
		EXPECT_EQ(r.lineColours[5], yellow);
	}
}

// The first draw of a set without options adds them and uses the visualisation's mode (2); the next draw
// uses the options' (3). setRenderMode writes into existing options; without data only 0 and 2 exist.
// Missing metadata is logged once per draw and nothing is drawn; bounds skip frames with a NaN matrix.
TEST(ConeBeamGeometryVisualisation, ModesDefaultsLoggingAndBounds)
{
	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	GlVolumeView view;
	GlRenderTarget target;
	auto set = scan(3);
	Vis vis(*set);
	EXPECT_EQ(set->components().get<ConeBeamDisplayOptions>(), nullptr);
	EXPECT_EQ(drawOnce(vis, view, target).mode, 2);
	ASSERT_NE(set->components().get<ConeBeamDisplayOptions>(), nullptr);
	EXPECT_EQ(drawOnce(vis, view, target).mode, 3);
	vis.setRenderMode(ConeBeamDisplayOptions::Everything);
	EXPECT_EQ(int(set->components().get<ConeBeamDisplayOptions>()->p_renderMode3d.value()), 5);
	EXPECT_EQ(vis.flags(), 1u);
	const Geometry::AlignedBox box = vis.bounds();
	ASSERT_FALSE(box.isEmpty());
	// The box holds the three sources (100 mm out) and the detectors (100 mm beyond the axis).
	EXPECT_NEAR(box.max().x(), 100.0, 1.0);
	EXPECT_NEAR(box.min().x(), -100.0, 1e-6);

	// Without metadata: logged once per draw, nothing drawn, empty bounds.
	ASSERT_TRUE(set->components().remove<ConeBeamMetadata>());
	{
		LogCapture log;
		drawOnce(vis, view, target);
		EXPECT_EQ(vis.lastDraw().mode, -1);
		EXPECT_EQ(log.count("CT.ConeBeamDisplay.Controller", "Missing ConeBeamMetadata data component"), 1);
		drawOnce(vis, view, target);
		EXPECT_EQ(log.count("CT.ConeBeamDisplay.Controller", "Missing ConeBeamMetadata data component"), 2);
		EXPECT_TRUE(vis.bounds().isEmpty());
	}

	// A legacy geometry alone: only modes 0 and 2.
	ConeBeamGeometry geometry;
	geometry.m_useMatrices = false;
	geometry.m_pars[ConeBeamGeometry::SourceDetDistance] = 200;
	geometry.m_pars[ConeBeamGeometry::SourcePatDistance] = 100;
	geometry.m_pars[ConeBeamGeometry::DetSizeX] = 48;
	geometry.m_pars[ConeBeamGeometry::DetSizeY] = 48;
	geometry.m_pars[ConeBeamGeometry::AngleRange] = 360;
	Vis legacy(geometry, 8);
	legacy.setRenderMode(ConeBeamDisplayOptions::Image);
	EXPECT_EQ(legacy.renderMode(), ConeBeamDisplayOptions::Trajectory);
	legacy.setRenderMode(ConeBeamDisplayOptions::Off);
	EXPECT_EQ(legacy.renderMode(), ConeBeamDisplayOptions::Off);
	legacy.setRenderMode(ConeBeamDisplayOptions::Trajectory);
	const auto& r = drawOnce(legacy, view, target);
	EXPECT_EQ(r.outlinedFrames.size(), 8u);
	EXPECT_EQ(r.lineVertices.size(), 8u * 16u);
	// The detectors sit at the source-detector distance: 100 mm beyond the rotation centre, opposite the
	// sources, so their corners are the farthest points from the centre.
	double farthest = 0.0;
	for (const Eigen::Vector3d& v : r.lineVertices)
		farthest = std::max(farthest, v.norm());
	EXPECT_NEAR(farthest, std::sqrt(100.0 * 100.0 + 2 * 24.0 * 24.0), 0.5);
	const Geometry::AlignedBox legacyBox = legacy.bounds();
	EXPECT_FALSE(legacyBox.isEmpty());
	EXPECT_TRUE(legacyBox.min().allFinite() && legacyBox.max().allFinite());
	// A broken geometry (every frame's matrix NaN) gives an empty box, not an infinite one.
	geometry.m_pars[ConeBeamGeometry::SourceDetDistance] = std::nan("");
	EXPECT_TRUE(legacy.bounds().isEmpty());
	EXPECT_TRUE(drawOnce(legacy, view, target).outlinedFrames.empty());
}

// The picture: a 3-frame circle in a 128² view looking along the focused frame's rays. The focused
// detector's edges are white and the rays are yellow near their source; the regions are found by
// projecting points of the geometry with the view's own state. The state the draw changes is given back.
TEST(ConeBeamGeometryVisualisation, PixelsShowWhiteDetectorAndYellowRays)
{
	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	auto set = scan(3, false, 32);
	options(*set, 2).p_renderSource = false;
	set->setFocus(0);
	Vis vis(*set);
	GlVolumeView view;
	view.lookAt(vis.bounds(), Eigen::Vector3d(1.0, 0.35, -0.45));
	view.addObject(&vis);
	GlRenderTarget target;
	ASSERT_TRUE(target.render(view, 128, 128, Eigen::Vector4f(0, 0, 0, 1)));
	const auto& px = target.pixels();
	QImage image(128, 128, QImage::Format_RGBA8888);
	for (int y = 0; y < 128; ++y)
		std::copy_n(&px[size_t(y * 128 * 4)], 128 * 4, image.scanLine(y));
	const std::string dir = std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots";
	std::filesystem::create_directories(dir);
	image.save(QString::fromStdString(dir + "/cone-beam-geometry.png"));

	const auto& r = vis.lastDraw();
	ASSERT_EQ(r.lineVertices.size(), 48u);
	// Frame 0: vertices 0-1 are the detector edge at u = 0, 4-5 the ray from the source to that corner.
	auto found = [&](const Eigen::Vector3d& world, auto accept) {
		const Eigen::Vector3d w = view.viewState().project(world);
		const int cx = int(std::lround(w.x())), cy = 127 - int(std::lround(w.y()));
		for (int y = std::max(0, cy - 2); y <= std::min(127, cy + 2); ++y)
			for (int x = std::max(0, cx - 2); x <= std::min(127, cx + 2); ++x)
			{
				const QColor c = image.pixelColor(x, y);
				if (accept(c.red(), c.green(), c.blue()))
					return true;
			}
		return false;
	};
	auto isWhite = [](int r, int g, int b) { return r > 200 && g > 200 && b > 200; };
	auto isYellow = [](int r, int g, int b) { return r > 150 && g > 150 && b < 110; };
	const Eigen::Vector3d edgeMid = (r.lineVertices[0] + r.lineVertices[1]) / 2;
	EXPECT_TRUE(found(edgeMid, isWhite));
	const Eigen::Vector3d nearSource = r.lineVertices[4] + 0.08 * (r.lineVertices[5] - r.lineVertices[4]);
	EXPECT_TRUE(found(nearSource, isYellow));
	// Far from everything (a corner of the picture): background.
	EXPECT_EQ(image.pixelColor(0, 0), QColor(0, 0, 0));
	int yellow = 0, white = 0;
	for (int y = 0; y < 128; ++y)
		for (int x = 0; x < 128; ++x)
		{
			const QColor c = image.pixelColor(x, y);
			yellow += isYellow(c.red(), c.green(), c.blue());
			white += isWhite(c.red(), c.green(), c.blue());
		}
	EXPECT_GT(yellow, 10);
	EXPECT_GT(white, 10);

	// The state around a direct draw, on the line path and on the image path (into a framebuffer of the
	// test's own; the state it changes is given back at the end).
	DirectDrawFramebuffer framebuffer(128, 128);
	ASSERT_TRUE(framebuffer.complete());
	const bool depthBefore = glIsEnabled(GL_DEPTH_TEST), offsetBefore = glIsEnabled(GL_POLYGON_OFFSET_FILL),
			   blendBefore = glIsEnabled(GL_BLEND);
	for (int mode : {2, 3, 6})
	{
		options(*set, mode);
		glDisable(GL_DEPTH_TEST);
		glDisable(GL_POLYGON_OFFSET_FILL);
		glDisable(GL_BLEND);
		vis.draw(view);
		EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST)) << mode;
		EXPECT_FALSE(glIsEnabled(GL_POLYGON_OFFSET_FILL)) << mode;
		EXPECT_FALSE(glIsEnabled(GL_BLEND)) << mode;
		glEnable(GL_DEPTH_TEST);
		vis.draw(view);
		EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST)) << mode;
		glDisable(GL_DEPTH_TEST);
	}
	// No frame gives an outline (mode 3, a selection of a frame the set does not have): the state is still
	// given back.
	options(*set, 3);
	set->setSelection(Selection({7}));
	glDisable(GL_DEPTH_TEST);
	vis.draw(view);
	EXPECT_TRUE(vis.lastDraw().outlinedFrames.empty());
	EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
	EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
	view.removeObject(&vis);
	auto restore = [](GLenum cap, bool on) { on ? glEnable(cap) : glDisable(cap); };
	restore(GL_DEPTH_TEST, depthBefore);
	restore(GL_POLYGON_OFFSET_FILL, offsetBefore);
	restore(GL_BLEND, blendBefore);
}

// The handler in a display: showing twice adds once; two 3-D views share one visualisation; hiding from a
// 2-D view that does not list the set keeps the view; panels only for views the set was shown in; a
// deleted set leaves no visualisation in any view and the next render is fine.
TEST(ConeBeamDataDisplayHandler, ShowHidePanelsAndDeletion)
{
	DisplayWidgetMulti display;
	ViewGroup* second = display.addViewGroup3D();
	GUI::View* view2d = display.view2D(0);
	GUI::View* volumeA = display.viewGroup(0)->view(3);
	GUI::View* volumeB = second->view(3);
	GUI::View* section = display.viewGroup(0)->view(0);
	ASSERT_TRUE(view2d && volumeA && volumeB && section);

	ConeBeamDataDisplayHandler handler;
	auto set = scan(3);
	set->setModality(Data::CT);
	EXPECT_TRUE(handler.handlesType(set.get()));
	auto plain = ScanFixture::makeImages(1, 4, 4, 1);
	EXPECT_FALSE(handler.handlesType(plain.get()));
	EXPECT_FALSE(handler.handlesType(nullptr));
	EXPECT_TRUE(handler.canBeShownInView(set.get(), *view2d));
	EXPECT_TRUE(handler.canBeShownInView(set.get(), *volumeA));
	EXPECT_FALSE(handler.canBeShownInView(set.get(), *section));
	EXPECT_FALSE(handler.canBeShownInView(plain.get(), *volumeA));

	EXPECT_EQ(handler.createDisplayOptionsWidget(set.get(), display, *volumeA), nullptr);
	auto& slice = static_cast<GlSliceView*>(view2d->glView())->slice();
	const size_t before = slice.data().size();
	handler.show(set.get(), *view2d);
	handler.show(set.get(), *view2d);
	EXPECT_EQ(slice.data().size(), before + 1);
	handler.show(set.get(), *section);
	EXPECT_FALSE(handler.views(set.get()).count(section));
	handler.show(set.get(), *volumeA);
	handler.show(set.get(), *volumeA);
	handler.show(set.get(), *volumeB);
	Vis* vis = handler.visualisation(set.get());
	ASSERT_NE(vis, nullptr);
	EXPECT_EQ(std::count(volumeA->glView()->objects().begin(), volumeA->glView()->objects().end(), vis), 1);
	EXPECT_TRUE(volumeB->glView()->hasObject(vis));
	EXPECT_EQ(handler.views(set.get()), (std::set<GUI::View*>{view2d, volumeA, volumeB}));

	handler.hide(set.get(), *volumeA);
	EXPECT_FALSE(volumeA->glView()->hasObject(vis));
	EXPECT_TRUE(volumeB->glView()->hasObject(vis));
	handler.show(set.get(), *volumeA);
	EXPECT_EQ(handler.visualisation(set.get()), vis);

	// Taken out of the slice's list behind the handler's back: hiding keeps the view in the entry.
	GlSlice::DataList list = slice.data();
	list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& p) { return p.first == set.get(); }), list.end());
	slice.setData(list);
	handler.hide(set.get(), *view2d);
	EXPECT_TRUE(handler.views(set.get()).count(view2d));
	handler.show(set.get(), *view2d); // already listed in the entry: nothing
	EXPECT_EQ(slice.data().size(), before);

	// Panels: the 2-D one for a 2-D view, the cone-beam one for a 3-D view; none after the view is gone.
	auto panel2d = handler.createDisplayOptionsWidget(set.get(), display, *view2d);
	EXPECT_NE(dynamic_cast<DisplayOptions2dWidget*>(panel2d.get()), nullptr);
	auto panel3d = handler.createDisplayOptionsWidget(set.get(), display, *volumeB);
	ASSERT_NE(panel3d, nullptr);
	EXPECT_NE(panel3d->findChild<QComboBox*>(), nullptr);
	handler.onViewDeleted(*volumeB);
	EXPECT_EQ(handler.createDisplayOptionsWidget(set.get(), display, *volumeB), nullptr);
	EXPECT_TRUE(volumeB->glView()->hasObject(vis)); // only the entry forgets the view

	// Deletion: gone from the views of the entry; the next render does not touch it.
	volumeB->glView()->removeObject(vis);
	set.reset();
	EXPECT_FALSE(volumeA->glView()->hasObject(vis));
	if (GL::hasCurrentContext())
	{
		GlRenderTarget target;
		EXPECT_TRUE(target.render(*volumeA->glView(), 32, 32, Eigen::Vector4f(0, 0, 0, 1)));
	}
}

// The options panel: adds default options to a set without them; the seven modes in order; the source
// box only where source points can be drawn; every edit asks the display to redraw, also when the value
// stays, and the 3-D view draws the new mode.
TEST(ConeBeamDataDisplayHandler, OptionsPanel)
{
	CountingDisplay display;
	GUI::View* volume = display.view3D(0);
	ConeBeamDataDisplayHandler handler;
	auto set = scan(3);
	handler.show(set.get(), *volume);
	ASSERT_EQ(set->components().get<ConeBeamDisplayOptions>(), nullptr);
	auto panel = handler.createDisplayOptionsWidget(set.get(), display, *volume);
	ASSERT_NE(panel, nullptr);
	auto* o = set->components().get<ConeBeamDisplayOptions>();
	ASSERT_NE(o, nullptr);
	EXPECT_EQ(int(o->p_renderMode3d.value()), 3);
	EXPECT_TRUE(o->p_renderSource.value());
	EXPECT_EQ(o->p_sliceOpacity.value(), 1.0);

	auto* combo = panel->findChild<QComboBox*>();
	ASSERT_NE(combo, nullptr);
	QStringList items;
	for (int i = 0; i < combo->count(); ++i)
		items << combo->itemText(i);
	EXPECT_EQ(items, QStringList({"Off", "Outline", "Trajectory", "Image", "Selection", "Everything", "Images"}));
	EXPECT_EQ(combo->currentIndex(), 3);
	auto* source = panel->findChild<QCheckBox*>();
	ASSERT_NE(source, nullptr);
	EXPECT_EQ(source->text(), "Show source points");
	auto* opacity = panel->findChild<QDoubleSpinBox*>();
	ASSERT_NE(opacity, nullptr);
	EXPECT_EQ(opacity->minimum(), 0.0);
	EXPECT_EQ(opacity->maximum(), 1.0);
	EXPECT_DOUBLE_EQ(opacity->singleStep(), 0.1);

	int changes = 0;
	o->p_renderMode3d.signalValueChanged.connect(nullptr, [&]() { ++changes; });
	panel->show();
	// The user picks "Outline" with the keyboard: stored, one change, and the view draws mode 1.
	combo->setFocus();
	QTest::keyClick(combo, Qt::Key_Up, Qt::NoModifier);
	QTest::keyClick(combo, Qt::Key_Up, Qt::NoModifier);
	EXPECT_EQ(combo->currentIndex(), 1);
	EXPECT_EQ(int(o->p_renderMode3d.value()), 1);
	EXPECT_EQ(changes, 2);
	Vis* vis = handler.visualisation(set.get());
	ASSERT_NE(vis, nullptr);
	if (GL::hasCurrentContext())
	{
		GlRenderTarget target;
		target.render(*volume->glView(), 32, 32, Eigen::Vector4f(0, 0, 0, 1));
		EXPECT_EQ(vis->lastDraw().mode, 1);
		EXPECT_EQ(vis->lastDraw().outlinedFrames, std::vector<int>({set->focus()}));
	}
	// Changed elsewhere to what the panel will store: the panel's edit emits nothing but still redraws.
	o->p_renderMode3d = ConeBeamDisplayOptions::Trajectory;
	const int afterElsewhere = changes;
	const int updates = display.updates;
	QTest::keyClick(combo, Qt::Key_Down, Qt::NoModifier);
	EXPECT_EQ(combo->currentIndex(), 2);
	EXPECT_EQ(changes, afterElsewhere);
	EXPECT_EQ(display.updates, updates + 1);
	if (GL::hasCurrentContext())
	{
		GlRenderTarget target;
		target.render(*volume->glView(), 32, 32, Eigen::Vector4f(0, 0, 0, 1));
		EXPECT_EQ(vis->lastDraw().mode, 2);
		EXPECT_EQ(vis->lastDraw().outlinedFrames.size(), 3u);
	}
	QTest::mouseClick(source, Qt::LeftButton);
	EXPECT_FALSE(o->p_renderSource.value());
	EXPECT_EQ(display.updates, updates + 2);
	opacity->setValue(0.5);
	EXPECT_EQ(o->p_sliceOpacity.value(), 0.5);
	EXPECT_EQ(display.updates, updates + 3);

	// No source box for a fan-beam set (legacy or FANFLAT detector): labels, combo, label, spin box.
	auto fan = scan(2);
	DetectorPropertiesDataComponent::getOrCreate(*fan).p_curvature = DetectorPropertiesDataComponent::FANFLAT;
	auto legacyFan = scan(2);
	ConeBeamMetadata::get(*legacyFan).disableModernGeometry();
	ConeBeamMetadata::get(*legacyFan).geometry().m_useFanBeam = true;
	for (SharedImageSet* s : {fan.get(), legacyFan.get()})
	{
		handler.show(s, *volume);
		auto p = handler.createDisplayOptionsWidget(s, display, *volume);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(p->findChild<QCheckBox*>(), nullptr);
		ASSERT_EQ(p->layout()->count(), 4);
		EXPECT_NE(qobject_cast<QLabel*>(p->layout()->itemAt(0)->widget()), nullptr);
		EXPECT_NE(qobject_cast<QComboBox*>(p->layout()->itemAt(1)->widget()), nullptr);
		EXPECT_NE(qobject_cast<QLabel*>(p->layout()->itemAt(2)->widget()), nullptr);
		EXPECT_NE(qobject_cast<QDoubleSpinBox*>(p->layout()->itemAt(3)->widget()), nullptr);
	}
	handler.hide(fan.get(), *volume);
	handler.hide(legacyFan.get(), *volume);
	handler.hide(set.get(), *volume);
}

namespace
{
	/// A scene object that notes its draws.
	class NotingObject : public GlObject
	{
	public:
		NotingObject(std::vector<std::string>& log, std::string name)
			: m_log(log)
			, m_name(std::move(name))
		{
		}
		void draw(const GlView&) override { m_log.push_back(m_name); }
		std::string typeName() const override { return "NotingObject"; }

	private:
		std::vector<std::string>& m_log;
		std::string m_name;
	};
}

// The sphere table, camera poses, the line colours of a highlighted camera, clear, the scene objects'
// order, a failed program build, and the plug-in's registration of the display handler.
TEST(GlGeometryView, SphereTablePosesLinesObjectsAndFailure)
{
	const std::vector<float> v = GlGeometryView::sphereVertices();
	ASSERT_EQ(v.size(), 114u * 3u);
	EXPECT_EQ(Eigen::Vector3f(v[0], v[1], v[2]), Eigen::Vector3f(0, 0, 1));
	EXPECT_EQ(Eigen::Vector3f(v[339], v[340], v[341]), Eigen::Vector3f(0, 0, -1));
	for (size_t k = 0; k < 114; ++k)
		EXPECT_NEAR(Eigen::Vector3f(v[3 * k], v[3 * k + 1], v[3 * k + 2]).norm(), 1.0f, 1e-6f) << k;
	// Ring 4 (equator), azimuth 4: (0, 1, 0).
	EXPECT_NEAR(v[3 * (1 + 16 * 3 + 4) + 1], 1.0f, 1e-6f);
	const std::vector<std::uint16_t> idx = GlGeometryView::sphereIndices();
	ASSERT_EQ(idx.size(), 275u);
	EXPECT_EQ(std::count(idx.begin(), idx.end(), 0xFFFF), 3);
	const std::vector<std::uint16_t> head = {0, 1, 0, 2, 0, 3};
	EXPECT_TRUE(std::equal(head.begin(), head.end(), idx.begin()));
	const std::vector<std::uint16_t> cap = {0, 16, 0, 1, 0xFFFF, 1, 17, 2, 18};
	EXPECT_TRUE(std::equal(cap.begin(), cap.end(), idx.begin() + 30));
	const std::vector<std::uint16_t> tail = {113, 97, 113, 112, 0xFFFF};
	EXPECT_TRUE(std::equal(tail.begin(), tail.end(), idx.end() - 5));

	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	// Loading the GUI library announced the handler's registration; the plug-in's init ran it.
	const auto announced = GuiRegistrations::instance().names();
	EXPECT_NE(std::find(announced.begin(), announced.end(), "Ostrelan.CT.ConeBeamDataDisplayHandler"), announced.end());
	PluginTest::ensurePlugin();
	const auto names = DataDisplayHandlerFactory::get().names();
	EXPECT_NE(std::find(names.begin(), names.end(), "Ostrelan.CT.ConeBeamDataDisplayHandler"), names.end());

	GlGeometryView view;
	EXPECT_EQ(view.type(), 2);
	EXPECT_EQ(view.typeName(), "GeometryView");
	view.setGeometry(Eigen::Matrix3d::Identity(), {Eigen::Matrix3d::Identity()}, {Eigen::Vector3d(1, 2, 3)}, 4, 2);
	ASSERT_EQ(view.cameraPositions().size(), 1u);
	EXPECT_LT((view.cameraPositions()[0] - Eigen::Vector3d(-1, -2, -3)).norm(), 1e-12);
	EXPECT_LT((view.cameraDirections()[0] - Eigen::Vector3d(2, 1, 1) / std::sqrt(6.0)).norm(), 1e-12);

	// Five cameras on a circle, camera 2 highlighted.
	std::vector<Eigen::Matrix3d> R;
	std::vector<Eigen::Vector3d> t;
	Eigen::Matrix3d K = Eigen::Matrix3d::Identity();
	K(0, 0) = K(1, 1) = 500;
	K(0, 2) = 32;
	K(1, 2) = 32;
	for (int i = 0; i < 5; ++i)
	{
		R.push_back(Eigen::AngleAxisd(i * 0.4, Eigen::Vector3d::UnitY()).toRotationMatrix());
		t.emplace_back(0, 0, 300);
	}
	view.setGeometry(K, R, t, 64, 64);
	view.setHighlightedCamera(2);
	view.setPoints({Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(10, 0, 0)});
	view.setPoints0({Eigen::Vector3d(0, 10, 0)});
	view.setInitialPoints({});
	Eigen::Matrix4d eye = Eigen::Matrix4d::Identity();
	eye.block<3, 1>(0, 0) = Eigen::Vector3d(1, 0, 0);
	eye.block<3, 1>(0, 1) = Eigen::Vector3d(0, 0, -1);
	eye.block<3, 1>(0, 2) = Eigen::Vector3d(0, 1, 0);
	eye.block<3, 1>(0, 3) = Eigen::Vector3d(0, 1400, 0);
	view.setMatrix(eye);
	std::vector<std::string> drawn;
	NotingObject a(drawn, "a"), b(drawn, "b"), c(drawn, "c");
	a.setRenderingOrder(2);
	b.setRenderingOrder(1);
	c.setRenderingOrder(1);
	view.addObject(&a);
	view.addObject(&b);
	view.addObject(&c);
	GlRenderTarget target;
	ASSERT_TRUE(target.render(view, 96, 96, Eigen::Vector4f(0, 0, 0, 1)));
	const auto& r = view.lastRender();
	ASSERT_EQ(r.lineVertices.size(), 10u);
	for (int i = 0; i < 5; ++i)
	{
		const Eigen::Vector3f start = i == 2 ? Eigen::Vector3f(1, 0.7f, 0) : Eigen::Vector3f(0, 0.3f, 1);
		EXPECT_EQ(r.lineColours[size_t(2 * i)], start) << i;
		EXPECT_EQ(r.lineColours[size_t(2 * i + 1)], Eigen::Vector3f(1, 1, 1)) << i;
		EXPECT_NEAR((r.lineVertices[size_t(2 * i + 1)] - r.lineVertices[size_t(2 * i)]).norm(), 100.0, 1e-9);
		EXPECT_LT((r.lineVertices[size_t(2 * i)] - (-R[size_t(i)].transpose() * t[size_t(i)])).norm(), 1e-9);
	}
	EXPECT_EQ(r.spheres[0], 2);
	EXPECT_EQ(r.spheres[1], 1);
	EXPECT_EQ(r.spheres[2], 0);
	EXPECT_EQ(drawn, (std::vector<std::string>{"b", "c", "a"}));
	int lit = 0, orange = 0;
	for (size_t k = 0; k + 3 < target.pixels().size(); k += 4)
	{
		const auto* p = &target.pixels()[k];
		lit += p[0] + p[1] + p[2] > 60;
		orange += p[0] > 150 && p[1] > 60 && p[1] < 220 && p[2] < 80;
	}
	EXPECT_GT(lit, 20);
	EXPECT_GT(orange, 0);
	{
		QImage image(target.width(), target.height(), QImage::Format_RGBA8888);
		for (int y = 0; y < target.height(); ++y)
			std::copy_n(&target.pixels()[size_t(y * target.width() * 4)], target.width() * 4, image.scanLine(y));
		const std::string dir = std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots";
		std::filesystem::create_directories(dir);
		image.save(QString::fromStdString(dir + "/calibration-geometry-view.png"));
	}

	drawn.clear();
	view.clear();
	ASSERT_TRUE(target.render(view, 96, 96, Eigen::Vector4f(0, 0, 0, 1)));
	EXPECT_TRUE(view.lastRender().lineVertices.empty());
	EXPECT_EQ(view.lastRender().spheres[0] + view.lastRender().spheres[1], 0);
	EXPECT_EQ(view.highlightedCamera(), 2);
	EXPECT_EQ(drawn, (std::vector<std::string>{"b", "c", "a"}));
	view.removeObject(&a);
	view.removeObject(&b);
	view.removeObject(&c);

	// Without its shaders the program cannot be built: logged under the view's category, nothing drawn.
	const Resource::Repository* repository = Resource::findRepository("OstrelanCT");
	ASSERT_NE(repository, nullptr);
	Resource::removeRepository(repository);
	{
		LogCapture log;
		GlGeometryView broken;
		EXPECT_GE(std::count_if(log.records.begin(), log.records.end(),
					  [](const Log::Record& rec) { return rec.level == 4 && rec.category == "CT.Calibration.GlGeometryView"; }),
			1);
		broken.resize(16, 16);
		EXPECT_FALSE(broken.render());
	}
	Resource::addRepository(repository);
}

// Drawing shares the GL context with the reconstruction's projector, which stops on any pending GL error:
// every draw of the geometry visualisation and of the calibration view leaves no error and gives back
// the state it changed, and a projection in the same process afterwards succeeds.
TEST(DrawingThenReconstructing, DrawingLeavesNoGlErrorAndTheProjectorRunsAfterIt)
{
	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	PluginTest::ensurePlugin();
	// The tests before this one in the program drew too (this suite runs last): none left an error.
	EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << "an earlier test left a GL error pending";
	while (glGetError() != GL_NO_ERROR)
	{
	}
	auto set = scan(3, false, 32);
	set->setFocus(0);
	Vis vis(*set);
	GlVolumeView view;
	view.lookAt(vis.bounds(), Eigen::Vector3d(1.0, 0.35, -0.45));
	GlRenderTarget target;
	for (int mode : {0, 1, 2, 3, 4, 5, 6})
		for (bool source : {false, true})
		{
			options(*set, mode).p_renderSource = source;
			drawOnce(vis, view, target);
			EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << "mode " << mode << ", source points " << source;
		}
	{
		// Direct draws (as the state checks above do), into a complete framebuffer.
		DirectDrawFramebuffer framebuffer(64, 64);
		ASSERT_TRUE(framebuffer.complete());
		for (int mode : {1, 2, 6})
		{
			options(*set, mode);
			vis.draw(view);
			EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << "direct draw, mode " << mode;
		}
	}
	GlGeometryView cameras;
	cameras.setGeometry(Eigen::Matrix3d::Identity(), {Eigen::Matrix3d::Identity()}, {Eigen::Vector3d(0, 0, 100)}, 64, 64);
	cameras.setPoints({Eigen::Vector3d(0, 0, 0)});
	ASSERT_TRUE(target.render(cameras, 64, 64, Eigen::Vector4f(0, 0, 0, 1)));
	EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << "calibration geometry view";

	// A forward projection and a backprojection of a small ball on a small scan, in the same context.
	ScanTest::CircularScan geometry;
	geometry.width = geometry.height = 32;
	geometry.frames = 8;
	auto projections = geometry.makeProjections();
	auto volume = ScanTest::makeVolume(16, 2.0, 1.0);
	GlCBCTProjector projector(*volume, *projections);
	ASSERT_EQ(projector.apply(*volume, *projections), Status::Success);
	EXPECT_EQ(projector.applyAdjoint(*projections, *volume), Status::Success);
	EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// The main display with the plug-in's handler: a projection set shows its frame in the 2-D view and its
// acquisition geometry in the first group's 3-D view below it (layout 3), the 3-D view fitted to it.
TEST(ConeBeamDataDisplayHandler, TheDisplayShowsAProjectionSetIn2DAndIn3D)
{
	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	PluginTest::ensurePlugin();
	DisplayWidgetMulti display;
	display.resize(600, 300);
	auto set = scan(6, false, 32);
	set->setFocus(0);
	display.showData(set.get());
	EXPECT_EQ(display.layoutMode(), 3);
	GUI::View* volume = display.view3D(0);
	ASSERT_NE(volume, nullptr);
	EXPECT_TRUE(volume->showsData(set.get()));
	EXPECT_TRUE(display.view2D(0)->showsData(set.get()));
	volume->resize(160, 160);
	QImage image = volume->renderImage();
	ASSERT_FALSE(image.isNull());
	image = volume->renderImage();
	image.save(QString::fromStdString(std::string(OSTRELAN_BINARY_DIR) + "/tests/screenshots/display-3d.png"));
	int yellow = 0, white = 0;
	for (int y = 0; y < image.height(); ++y)
		for (int x = 0; x < image.width(); ++x)
		{
			const QColor c = image.pixelColor(x, y);
			yellow += c.red() > 150 && c.green() > 150 && c.blue() < 110;
			white += c.red() > 200 && c.green() > 200 && c.blue() > 200;
		}
	EXPECT_GT(yellow, 10);
	EXPECT_GT(white, 10);

	// Shown no more: gone from both views. A set of frames that no handler draws in 3-D keeps to the 2-D
	// views alone.
	display.setVisibleData({});
	EXPECT_FALSE(volume->showsData(set.get()));
	EXPECT_FALSE(display.view2D(0)->showsData(set.get()));
	auto plain = ScanFixture::makeImages(2, 8, 8, 1);
	display.showData(plain.get());
	EXPECT_EQ(display.layoutMode(), 0);
	EXPECT_TRUE(display.view2D(0)->showsData(plain.get()));
	EXPECT_FALSE(volume->showsData(plain.get()));
}

// Two scans selected one after the other lie in the 2-D view, the one added last drawn over the other: the
// Display dock shows that one's options, whichever row comes first in the list, and a level typed there
// goes to it, not to the scan it hides.
TEST(ConeBeamDataDisplayHandler, WithTwoScansSelectedTheDockBelongsToTheOneOnTop)
{
	PluginTest::ensurePlugin();
	MainWindowBase window;
	auto a = scan(4), b = scan(5);
	SharedImageSet* upper = a.get();
	SharedImageSet* lower = b.get();
	window.dataModel()->add(std::move(a), "scan");
	window.dataModel()->add(std::move(b), "scan 2");
	for (const auto& [first, second] : {std::pair{upper, lower}, std::pair{lower, upper}})
	{
		SCOPED_TRACE(first == upper ? "the upper row, then the lower" : "the lower row, then the upper");
		for (SharedImageSet* set : {upper, lower})
			LazyInstantiatedDataComponent<DisplayOptions2d>::get(*set).setLevel(3.0);
		window.selectData({first});
		window.selectData({upper, lower});
		const GlSlice::DataList& drawn = window.display()->view2D(0)->sliceView()->slice().data();
		ASSERT_EQ(drawn.size(), 2u);
		ASSERT_EQ(drawn.back().first, second) << "the scan added last is drawn on top";
		EXPECT_EQ(window.displayOptions()->data(), second) << "the dock shows the options of the hidden scan";
		auto* level = window.displayOptions()->findChild<QDoubleSpinBox*>("level");
		ASSERT_NE(level, nullptr);
		level->setValue(9.0);
		EXPECT_DOUBLE_EQ(LazyInstantiatedDataComponent<DisplayOptions2d>::get(*second).level(), 9.0);
		EXPECT_DOUBLE_EQ(LazyInstantiatedDataComponent<DisplayOptions2d>::get(*first).level(), 3.0)
			<< "the typed level went to the hidden scan";
	}
}
