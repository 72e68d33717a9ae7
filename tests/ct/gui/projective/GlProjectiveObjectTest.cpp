// Scene objects drawn through the projection of an X-ray frame into its 2-D view: where the drawn pixels
// land compared with the frame's pinhole matrix and with the analytic position on a cylindrical detector,
// which frame is used, the piecewise draws of fan-beam and cylindrical geometries (their viewports and
// what they leave behind), and the factory registration.

#include "tests/ct/CircularScanFixture.h"
#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/data/ConeBeamTestSets.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/DetectorPropertiesDataComponent.h"
#include "ct/data/GeometryUtils.h"
#include "ct/gui/GlProjectiveAnnotation.h"
#include "ct/gui/GlProjectiveObject.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/GlMesh.h"
#include "host/gl/GlObjectFactory.h"
#include "host/gl/GlPoint.h"
#include "host/gl/GlPointCloud.h"
#include "host/gl/GlRenderTarget.h"
#include "host/gl/GlSliceView.h"
#include "host/gl/GlVolumeView.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/Mesh.h"
#include "host/lib/PointCloud.h"
#include "host/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	/// A slice view that shows a frame of w x h pixels of the given spacing pixel for pixel: the world is
	/// the frame's image coordinates (centred, rows downwards).
	void frameView(GlSliceView& view, int w, int h, double spacing)
	{
		view.setMatrix(Eigen::Matrix4d::Identity());
		view.slice().slice().sizes = Eigen::Vector2d(w * spacing / 2.0, h * spacing / 2.0);
	}

	/// The centre of the pixels brighter than the threshold in the red channel (column, row from the top),
	/// and how many there are.
	std::pair<Eigen::Vector2d, int> litCentre(const GlRenderTarget& target)
	{
		Eigen::Vector2d sum = Eigen::Vector2d::Zero();
		int count = 0;
		for (int y = 0; y < target.height(); ++y)
			for (int x = 0; x < target.width(); ++x)
				if (target.pixels()[size_t(4 * (y * target.width() + x))] > 128)
				{
					sum += Eigen::Vector2d(x, y);
					++count;
				}
		return {count ? Eigen::Vector2d(sum / count) : Eigen::Vector2d(-1, -1), count};
	}

	/// Renders the view with the object and gives the centre of what it drew.
	std::pair<Eigen::Vector2d, int> drawnAt(GlSliceView& view, GlObject& object, int w, int h)
	{
		GlRenderTarget target;
		view.addObject(&object);
		target.render(view, w, h, Eigen::Vector4f(0, 0, 0, 1));
		view.removeObject(&object);
		return litCentre(target);
	}

	/// The pixel (column, row) at which a pinhole matrix sees a world point.
	Eigen::Vector2d pixelOf(const Eigen::Matrix<double, 3, 4>& P, const Eigen::Vector3d& X)
	{
		return (P * X.homogeneous()).hnormalized();
	}

	/// A scene object that records each draw: the view state it saw, the GL viewport, and whether it was
	/// drawing in 2-D. It can throw at a given draw, as a failing object would.
	class Recorder : public GlObject
	{
	public:
		struct Draw
		{
			GL::ViewState state;
			Eigen::Vector4i glViewport = Eigen::Vector4i::Zero();
			bool in2D = false;
		};
		void draw(const GlView& view) override
		{
			Draw d;
			d.state = view.viewState();
			if (GL::hasCurrentContext())
				glGetIntegerv(GL_VIEWPORT, d.glViewport.data());
			d.in2D = drawingIn2D();
			draws.push_back(d);
			if (throwAt > 0 && int(draws.size()) == throwAt)
				throw std::runtime_error("drawing failed");
		}
		Geometry::AlignedBox bounds() const override { return box; }
		std::string typeName() const override { return "Recorder"; }
		std::vector<Draw> draws;
		Geometry::AlignedBox box;
		int throwAt = 0;
	};

	bool sameState(const GL::ViewState& a, const GL::ViewState& b)
	{
		return a.projection() == b.projection() && a.modelView() == b.modelView() && a.viewport() == b.viewport();
	}

	/// A circular scan of flat 40 x 30 frames of 1 mm pixels.
	ScanFixture::CircularScan flatScan()
	{
		ScanFixture::CircularScan s;
		s.frames = 4;
		s.width = 40;
		s.height = 30;
		s.pixel = 1.0;
		return s;
	}
}

// A point drawn through a flat-detector frame lands on the pixel of the frame's pinhole matrix; −1 follows
// the focus, a non-negative `which` pins a frame; an object built from a matrix draws with it y-flipped,
// also when the matrix mirrors the image.
TEST(GlProjectiveObject, PointLandsOnThePixelOfTheFrameProjection)
{
	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	const ScanFixture::CircularScan s = flatScan();
	auto set = s.makeProjections();
	GlSliceView view;
	frameView(view, s.width, s.height, s.pixel);
	const Eigen::Vector3d X(5.0, -8.0, 6.0);
	GlPoint point(X, 3.f);
	point.setColor(Eigen::Vector4f(1, 1, 1, 1));
	GlProjectiveObject projective(point, *set);
	EXPECT_EQ(projective.which(), -1);

	for (const auto& [focus, which, expectedFrame] : std::vector<std::tuple<int, int, int>>{{2, -1, 2}, {1, -1, 1}, {1, 3, 3}, {2, 0, 0}})
	{
		SCOPED_TRACE("focus " + std::to_string(focus) + " which " + std::to_string(which));
		set->setFocus(focus);
		projective.setWhich(which);
		const auto [at, count] = drawnAt(view, projective, s.width, s.height);
		ASSERT_GT(count, 0);
		const Eigen::Vector2d expected = pixelOf(s.projectionMatrix(expectedFrame), X);
		EXPECT_LT((at - expected).cwiseAbs().maxCoeff(), 1.0) << at.transpose() << " vs " << expected.transpose();
	}
	// The frames see the point at clearly different pixels, so the frame choice is what the test sees.
	for (int a = 0; a < 4; ++a)
		for (int b = a + 1; b < 4; ++b)
			EXPECT_GT((pixelOf(s.projectionMatrix(a), X) - pixelOf(s.projectionMatrix(b), X)).norm(), 3.0) << a << " " << b;

	// Built from frame 1's world-to-normalised-image matrix (y up) and the frame's descriptor.
	ImageDescriptor image(PixelType::Float, s.width, s.height);
	image.spacing = Eigen::Vector3d(s.pixel, s.pixel, 1.0);
	const Eigen::Matrix4d M = GeometryUtils::matrixGlToImage(*set, 1);
	GlProjectiveObject fromMatrix(point, image, M);
	const Eigen::Vector2d expected = pixelOf(s.projectionMatrix(1), X);
	{
		const auto [at, count] = drawnAt(view, fromMatrix, s.width, s.height);
		ASSERT_GT(count, 0);
		EXPECT_LT((at - expected).cwiseAbs().maxCoeff(), 1.0) << at.transpose() << " vs " << expected.transpose();
	}
	// Mirrored left-right: the rotation of the decomposed camera has a negative determinant; the point
	// still draws, at the mirrored column.
	const Eigen::Matrix4d mirrored = Eigen::Vector4d(-1, 1, 1, 1).asDiagonal() * M;
	ASSERT_LT((mirrored.topLeftCorner<3, 3>().determinant() * M.topLeftCorner<3, 3>().determinant()), 0.0);
	GlProjectiveObject fromMirror(point, image, mirrored);
	{
		const auto [at, count] = drawnAt(view, fromMirror, s.width, s.height);
		ASSERT_GT(count, 0);
		EXPECT_LT(std::abs(at.x() - (s.width - 1 - expected.x())), 1.0) << at.transpose();
		EXPECT_LT(std::abs(at.y() - expected.y()), 1.0) << at.transpose();
	}
	// Depth grows away from the source in both cameras, and stays within the depth range.
	for (const bool mirror : {false, true})
	{
		const Eigen::Matrix4d& m = mirror ? mirrored : M;
		Recorder recorder;
		GlProjectiveObject through(recorder, image, m);
		GlRenderTarget target;
		view.addObject(&through);
		target.render(view, s.width, s.height, Eigen::Vector4f(0, 0, 0, 1));
		view.removeObject(&through);
		ASSERT_EQ(recorder.draws.size(), 1u);
		const GL::ViewState& state = recorder.draws[0].state;
		const double nearDepth = state.project(s.source(1) + 50.0 * s.direction(1)).z();
		const double farDepth = state.project(s.source(1) + 150.0 * s.direction(1)).z();
		EXPECT_GT(nearDepth, 0.0);
		EXPECT_LT(nearDepth, farDepth) << mirror;
		EXPECT_LT(farDepth, 1.0);
	}
}

// What does not draw, the bounds, and the settings of meshes and point clouds given back after a draw
// (also when the wrapped object fails half-way).
TEST(GlProjectiveObject, DrawsOnlyWhereItShouldAndGivesSettingsBack)
{
	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	const ScanFixture::CircularScan s = flatScan();
	auto set = s.makeProjections();
	GlSliceView view;
	frameView(view, s.width, s.height, s.pixel);
	GlRenderTarget target;

	GlPoint point(Eigen::Vector3d(1, 2, 3), 3.f);
	GlProjectiveObject projective(point, *set);
	EXPECT_TRUE(projective.bounds().isEmpty());
	EXPECT_EQ(projective.typeName(), "GlProjectiveObject");
	EXPECT_EQ(&projective.object(), &point);

	Recorder recorder;
	GlProjectiveObject throughRecorder(recorder, *set);
	view.addObject(&throughRecorder);
	target.render(view, s.width, s.height, Eigen::Vector4f(0, 0, 0, 1));
	ASSERT_EQ(recorder.draws.size(), 1u);
	EXPECT_TRUE(recorder.draws[0].in2D);
	EXPECT_FALSE(recorder.drawingIn2D());
	EXPECT_EQ(recorder.draws[0].state.viewport(), Eigen::Vector4i(0, 0, s.width, s.height));
	// Hidden wrapped object, hidden projective object, a pinned frame the set does not have: no draw.
	recorder.setVisible(false);
	target.render(view, s.width, s.height, Eigen::Vector4f(0, 0, 0, 1));
	recorder.setVisible(true);
	throughRecorder.setWhich(9);
	target.render(view, s.width, s.height, Eigen::Vector4f(0, 0, 0, 1));
	throughRecorder.setWhich(-1);
	EXPECT_EQ(recorder.draws.size(), 1u);
	// A set without cone-beam metadata leaves the stored identity, which is no perspective camera.
	auto plain = ScanFixture::makeImages(2, s.width, s.height, 1);
	GlProjectiveObject throughPlain(recorder, *plain);
	throughPlain.draw(view);
	EXPECT_EQ(recorder.draws.size(), 1u);
	// A volume view is not a projection view.
	GlVolumeView volume;
	volume.addObject(&throughRecorder);
	target.render(volume, 16, 16, Eigen::Vector4f(0, 0, 0, 1));
	EXPECT_EQ(recorder.draws.size(), 1u);
	view.removeObject(&throughRecorder);

	// Mesh and point cloud: hidden in 2-D views by their own settings, drawn through the projection, and
	// their settings as before afterwards.
	Mesh mesh({{0, 0, 0}, {10, 0, 0}, {0, 0, 10}}, {{0, 1, 2}});
	GlMesh glMesh(&mesh);
	glMesh.setRenderMode2d(1);
	PointCloud cloud({{1, 2, 0}, {3, 4, 0}});
	GlPointCloud glCloud(&cloud);
	GlProjectiveObject meshThrough(glMesh, *set), cloudThrough(glCloud, *set);
	view.addObject(&meshThrough);
	view.addObject(&cloudThrough);
	target.render(view, s.width, s.height, Eigen::Vector4f(0, 0, 0, 1));
	const std::vector<SceneEntry> record = view.sceneRecord();
	ASSERT_EQ(record.size(), 2u);
	EXPECT_EQ(record[0].vertices, 6); // the triangle's three edges
	EXPECT_EQ(record[1].vertices, 2);
	EXPECT_FALSE(glMesh.drawIn2D());
	EXPECT_EQ(glMesh.renderMode2d(), 1);
	EXPECT_FALSE(glMesh.drawingIn2D());
	EXPECT_FALSE(glCloud.showIn2D());
	EXPECT_FALSE(glCloud.drawingIn2D());
	view.removeObject(&meshThrough);
	view.removeObject(&cloudThrough);

	// A wrapped object that throws: the view's state, the GL viewport and its 2-D flag come back.
	Recorder failing;
	failing.throwAt = 1;
	GlProjectiveObject throughFailing(failing, *set);
	const GL::ViewState before = view.viewState();
	glViewport(1, 2, 3, 4);
	EXPECT_THROW(throughFailing.draw(view), std::runtime_error);
	Eigen::Vector4i vp;
	glGetIntegerv(GL_VIEWPORT, vp.data());
	EXPECT_EQ(vp, Eigen::Vector4i(1, 2, 3, 4));
	EXPECT_TRUE(sameState(view.viewState(), before));
	EXPECT_FALSE(failing.drawingIn2D());
}

// The annotation draws the wrapped annotation through its projection while visible, with its looks.
TEST(GlProjectiveAnnotation, DrawsTheWrappedAnnotationWhileVisible)
{
	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	const ScanFixture::CircularScan s = flatScan();
	auto set = s.makeProjections();
	GlSliceView view;
	frameView(view, s.width, s.height, s.pixel);
	const Eigen::Vector3d X(-6.0, 4.0, -5.0);
	GlPoint point(X, 3.f);
	point.setColor(Eigen::Vector4f(1, 0.5f, 0, 0.75f));
	GlProjectiveAnnotation annotation(point, *set);
	EXPECT_EQ(annotation.typeName(), "GlProjectiveAnnotation");
	EXPECT_EQ(&annotation.annotation(), &point);
	EXPECT_EQ(annotation.color(), point.color());
	EXPECT_FLOAT_EQ(annotation.alpha(), 0.75f);
	EXPECT_TRUE(annotation.bounds().isEmpty());
	annotation.setWhich(2);
	EXPECT_EQ(annotation.which(), 2);
	const auto [at, count] = drawnAt(view, annotation, s.width, s.height);
	ASSERT_GT(count, 0);
	const Eigen::Vector2d expected = pixelOf(s.projectionMatrix(2), X);
	EXPECT_LT((at - expected).cwiseAbs().maxCoeff(), 1.0) << at.transpose() << " vs " << expected.transpose();
	annotation.setVisible(false);
	EXPECT_EQ(drawnAt(view, annotation, s.width, s.height).second, 0);
	// Looks and name are the wrapped annotation's, also later changes and through the base class.
	point.setName("tip");
	point.setLineWidth(3.0);
	point.setLabelText("T");
	point.setLabelVisible(true);
	point.setLabelColor(Eigen::Vector3d(0, 1, 0));
	point.setLabelDepthTest(false);
	point.setColor(Eigen::Vector4f(0, 0, 1, 0.5f));
	const GlAnnotation& base = annotation;
	EXPECT_EQ(base.name(), "tip");
	EXPECT_EQ(base.lineWidth(), 3.0);
	EXPECT_EQ(base.labelText(), "T");
	EXPECT_TRUE(base.labelVisible());
	EXPECT_EQ(base.labelColor(), Eigen::Vector3d(0, 1, 0));
	EXPECT_FALSE(base.labelDepthTest());
	EXPECT_EQ(base.color(), Eigen::Vector4f(0, 0, 1, 0.5f));
	EXPECT_FLOAT_EQ(base.alpha(), 0.5f);
}

// A point on the central row of a cylindrical detector drawn through ten strips lands at its arc-length
// position (where the flat projection would be off by more than a pixel); the strips cover the viewport
// without gaps, and the view's state and viewport are its own again after every strip.
TEST(GlProjectiveObject, CylindricalDetectorDrawsInStrips)
{
	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	ScanFixture::CircularScan s;
	s.frames = 3;
	s.width = 100;
	s.height = 20;
	s.pixel = 1.0;
	s.sod = 60.0;
	s.sdd = 120.0;
	auto set = s.makeProjections(PixelType::Float, true);
	GlSliceView view;
	frameView(view, s.width, s.height, s.pixel);
	set->setFocus(1);

	// A point on the central plane of frame 1 (z = 0), seen 0.33 rad off the axis.
	const double phi = 0.33;
	const Eigen::Matrix3d R = s.rotation(1);
	const Eigen::Vector3d X = s.source(1) + 90.0 * (std::cos(phi) * Eigen::Vector3d(R.row(2)) + std::sin(phi) * Eigen::Vector3d(R.row(0)));
	ASSERT_NEAR(X.z(), 0.0, 1e-9);
	// The cylinder is centred at the source (radius = source-to-detector distance): the column is the arc length.
	const double curvedU = s.principalU() + s.sdd * phi / s.pixel;
	const double flatU = pixelOf(s.projectionMatrix(1), X).x();
	ASSERT_GT(std::abs(flatU - curvedU), 1.5);
	GlPoint point(X, 3.f);
	point.setColor(Eigen::Vector4f(1, 1, 1, 1));
	GlProjectiveObject projective(point, *set);
	const auto [at, count] = drawnAt(view, projective, s.width, s.height);
	ASSERT_GT(count, 0);
	EXPECT_LT(std::abs(at.x() - curvedU), 1.0) << at.x() << " vs " << curvedU << " (flat " << flatU << ")";
	EXPECT_LT(std::abs(at.y() - s.principalV()), 1.0) << at.y();

	// Strips by viewport width: 10 of 10 pixels, 11 with a last one of 5, one full-width draw below 10.
	struct Case
	{
		int width;
		std::vector<int> strips;
	};
	for (const Case& c : std::vector<Case>{{100, std::vector<int>(10, 10)}, {105, [] { std::vector<int> v(10, 10); v.push_back(5); return v; }()},
			 {12, std::vector<int>(12, 1)}, {7, {7}}})
	{
		SCOPED_TRACE("width " + std::to_string(c.width));
		Recorder recorder, after;
		after.setRenderingOrder(1);
		GlProjectiveObject through(recorder, *set);
		view.addObject(&through);
		view.addObject(&after);
		GlRenderTarget target;
		target.render(view, c.width, 20, Eigen::Vector4f(0, 0, 0, 1));
		view.removeObject(&through);
		view.removeObject(&after);
		ASSERT_EQ(recorder.draws.size(), c.strips.size());
		int x = 0;
		for (size_t i = 0; i < c.strips.size(); ++i)
		{
			const Eigen::Vector4i expected(x, 0, c.strips[i], 20);
			EXPECT_EQ(recorder.draws[i].state.viewport(), expected) << i;
			EXPECT_EQ(recorder.draws[i].glViewport, expected) << i;
			x += c.strips[i];
		}
		EXPECT_EQ(x, c.width);
		// The object drawn next sees the view's own state and viewport.
		ASSERT_EQ(after.draws.size(), 1u);
		EXPECT_EQ(after.draws[0].glViewport, Eigen::Vector4i(0, 0, c.width, 20));
		EXPECT_EQ(after.draws[0].state.viewport(), Eigen::Vector4i(0, 0, c.width, 20));
		EXPECT_FALSE(after.draws[0].in2D);
	}

	// A failure in the third strip: the view's state and the GL viewport are back all the same.
	Recorder failing;
	failing.throwAt = 3;
	GlProjectiveObject throughFailing(failing, *set);
	GlRenderTarget target;
	target.render(view, s.width, s.height, Eigen::Vector4f(0, 0, 0, 1));
	const GL::ViewState before = view.viewState();
	glViewport(0, 0, s.width, s.height);
	EXPECT_THROW(throughFailing.draw(view), std::runtime_error);
	Eigen::Vector4i vp;
	glGetIntegerv(GL_VIEWPORT, vp.data());
	EXPECT_EQ(vp, Eigen::Vector4i(0, 0, s.width, s.height));
	EXPECT_TRUE(sameState(view.viewState(), before));
	EXPECT_EQ(failing.draws.size(), 3u);
}

// The legacy parametric geometry gives the cylinder's radius and the detector width: a point on the
// central row lands at its arc-length column there too.
TEST(GlProjectiveObject, CylindricalDetectorOfTheLegacyGeometry)
{
	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	const int w = 64, h = 16;
	const double spacing = 1.0;
	auto set = TestSets::makeProjections(4, w, h, spacing);
	ConeBeamGeometry& geometry = ConeBeamMetadata::get(*set).geometry();
	geometry = TestSets::legacyGeometry(w * spacing, h * spacing, true);
	geometry.m_pars[ConeBeamGeometry::SourceDetDistance] = 60.0;
	geometry.m_pars[ConeBeamGeometry::SourcePatDistance] = 30.0;
	geometry.m_useMatrices = false;
	DetectorPropertiesDataComponent::getOrCreate(*set).p_curvature = DetectorPropertiesDataComponent::CYLINDRICAL;
	set->setFocus(2);
	GlSliceView view;
	frameView(view, w, h, spacing);

	// Where the frame's flat detector sees the point (x in millimetres from the centre), and the arc length
	// of the same ray on the cylinder about the source.
	const Eigen::Matrix4d G = geometry.matrix(2, 4);
	const Eigen::Vector3d X(9.4, 10.8, 0.0);
	const Eigen::Vector4d clip = G * X.homogeneous();
	ASSERT_NEAR(clip.y() / clip.w(), 0.0, 1e-9);
	const double flatMm = clip.x() / clip.w() * w * spacing / 2.0;
	const double sdd = geometry.m_pars[ConeBeamGeometry::SourceDetDistance];
	const double curvedU = (w - 1) / 2.0 + sdd * std::atan(flatMm / sdd) / spacing;
	const double flatU = (w - 1) / 2.0 + flatMm / spacing;
	ASSERT_GT(std::abs(flatU - curvedU), 1.5) << flatMm;
	ASSERT_LT(std::abs(flatMm), w * spacing / 2.0);
	GlPoint point(X, 3.f);
	point.setColor(Eigen::Vector4f(1, 1, 1, 1));
	GlProjectiveObject projective(point, *set);
	const auto [at, count] = drawnAt(view, projective, w, h);
	ASSERT_GT(count, 0);
	EXPECT_LT(std::abs(at.x() - curvedU), 1.0) << at.x() << " vs " << curvedU << " (flat " << flatU << ")";
	EXPECT_LT(std::abs(at.y() - (h - 1) / 2.0), 1.0) << at.y();
}

// The legacy fan-beam geometry draws row by row: a point-based annotation in every row, other objects only
// in the rows whose plane meets their bounds; each row has its own one-pixel viewport and the view's state
// is its own again afterwards.
TEST(GlProjectiveObject, FanBeamGeometryDrawsRowByRow)
{
	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	auto set = TestSets::makeProjections(4, 16, 12, 0.5);
	ConeBeamGeometry& geometry = ConeBeamMetadata::get(*set).geometry();
	geometry = TestSets::legacyGeometry(8.0, 6.0, true);
	geometry.m_useMatrices = false;
	geometry.m_useFanBeam = true;
	GlSliceView view;
	frameView(view, 16, 12, 0.5);

	Recorder everywhere, nowhere, after;
	everywhere.box = Geometry::AlignedBox(Eigen::Vector3d::Constant(-1000), Eigen::Vector3d::Constant(1000));
	// Far beyond the detector's reach along every axis: every row plane has it on one side.
	nowhere.box = Geometry::AlignedBox(Eigen::Vector3d::Constant(5000), Eigen::Vector3d::Constant(5001));
	after.setRenderingOrder(1);
	GlPoint point(Eigen::Vector3d(0, 0, 0));
	GlProjectiveObject throughEverywhere(everywhere, *set), throughNowhere(nowhere, *set), throughPoint(point, *set);
	for (GlObject* o : std::vector<GlObject*>{&throughEverywhere, &throughNowhere, &throughPoint, &after})
		view.addObject(o);
	GlRenderTarget target;
	target.render(view, 16, 12, Eigen::Vector4f(0, 0, 0, 1));
	ASSERT_EQ(everywhere.draws.size(), 12u);
	for (int i = 0; i < 12; ++i)
	{
		EXPECT_EQ(everywhere.draws[size_t(i)].state.viewport(), Eigen::Vector4i(0, i, 16, 1)) << i;
		EXPECT_EQ(everywhere.draws[size_t(i)].glViewport, Eigen::Vector4i(0, i, 16, 1)) << i;
		EXPECT_TRUE(everywhere.draws[size_t(i)].in2D);
	}
	EXPECT_TRUE(nowhere.draws.empty());
	const std::vector<SceneEntry> record = view.sceneRecord();
	EXPECT_EQ(record[2].vertices, 12); // the point, once per row
	ASSERT_EQ(after.draws.size(), 1u);
	EXPECT_EQ(after.draws[0].glViewport, Eigen::Vector4i(0, 0, 16, 12));
	EXPECT_EQ(after.draws[0].state.viewport(), Eigen::Vector4i(0, 0, 16, 12));
	for (GlObject* o : std::vector<GlObject*>{&throughEverywhere, &throughNowhere, &throughPoint, &after})
		view.removeObject(o);
}

// In the fan-beam geometry every detector row has its own source height: a point shows in the row of its
// height (one detector millimetre per millimetre) at the column where the central row's fan sees the point
// moved down to it.
TEST(GlProjectiveObject, FanBeamPointLandsInTheRowOfItsHeight)
{
	if (!GL::hasCurrentContext())
		GTEST_SKIP() << "no GL context";
	const int w = 16, h = 12, zoom = 4;
	const double spacing = 0.5;
	auto set = TestSets::makeProjections(4, w, h, spacing);
	ConeBeamGeometry& geometry = ConeBeamMetadata::get(*set).geometry();
	geometry = TestSets::legacyGeometry(w * spacing, h * spacing, true);
	geometry.m_useMatrices = false;
	geometry.m_useFanBeam = true;
	set->setFocus(1);
	GlSliceView view;
	frameView(view, w, h, spacing);

	// The detector's rows run along the world's z axis (the rotation axis); v points down the image.
	const Eigen::Matrix4d G = geometry.matrix(1, 4);
	const Eigen::Vector3d v = G.row(1).head<3>().dot(Eigen::Vector3d::UnitZ()) > 0 ? Eigen::Vector3d(0, 0, -1)
																					: Eigen::Vector3d(0, 0, 1);
	// Heights on row planes (rows of the 48-pixel view are 1/8 mm apart): a one-pixel point between two
	// row planes may fall between the rows' one-pixel bands.
	for (const Eigen::Vector3d& X : {Eigen::Vector3d(0.8, -0.5, 1.125), Eigen::Vector3d(-1.2, 0.3, -0.75)})
	{
		SCOPED_TRACE(::testing::PrintToString(X.transpose()));
		const double J = v.dot(X);
		const Eigen::Vector4d central = G * (X - J * v).homogeneous();
		ASSERT_NEAR(central.y() / central.w(), 0.0, 1e-9);
		const Eigen::Vector2d imagePixel(((central.x() / central.w()) + 1.0) / 2.0 * w - 0.5, (h - 1) / 2.0 + J / spacing);
		const Eigen::Vector2d expected = (imagePixel.array() + 0.5) * zoom - 0.5;
		GlPoint point(X, 1.f);
		point.setColor(Eigen::Vector4f(1, 1, 1, 1));
		GlProjectiveObject projective(point, *set);
		const auto [at, count] = drawnAt(view, projective, w * zoom, h * zoom);
		ASSERT_GT(count, 0);
		EXPECT_LT((at - expected).cwiseAbs().maxCoeff(), 1.0) << at.transpose() << " vs " << expected.transpose();
	}
}

// The plug-in's initialisation registers both objects; the factory makes them for one cone-beam set and
// one wrapped object (an annotation for the annotation), and nothing for anything else.
TEST(GlProjectiveObject, FactoryRegistration)
{
	GlObjectFactory& factory = GlObjectFactory::get();
	factory.unregisterType("GlProjectiveObject");
	factory.unregisterType("GlProjectiveAnnotation");
	// Never destroyed, as the test programs' shared plug-in (its registrations outlive the test).
	static auto* plugin = new PluginTest::InitialisablePlugin;
	ASSERT_EQ(plugin->init(), PluginBase::Success);
	const std::vector<std::string> names = factory.typeNames();
	EXPECT_EQ(std::count(names.begin(), names.end(), "GlProjectiveObject"), 1);
	EXPECT_EQ(std::count(names.begin(), names.end(), "GlProjectiveAnnotation"), 1);

	const ScanFixture::CircularScan s = flatScan();
	auto set = s.makeProjections();
	auto plain = ScanFixture::makeImages(2, 4, 4, 1);
	GlPoint point;
	Mesh mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
	GlMesh glMesh(&mesh);

	auto object = factory.create("GlProjectiveObject", {set.get()}, {&glMesh});
	ASSERT_NE(object, nullptr);
	ASSERT_EQ(object->typeName(), "GlProjectiveObject");
	EXPECT_EQ(&static_cast<GlProjectiveObject&>(*object).object(), &glMesh);
	auto annotation = factory.create("GlProjectiveAnnotation", {set.get()}, {&point});
	ASSERT_NE(annotation, nullptr);
	EXPECT_EQ(annotation->typeName(), "GlProjectiveAnnotation");
	EXPECT_EQ(&static_cast<GlProjectiveAnnotation&>(*annotation).annotation(), &point);

	for (const std::string name : {"GlProjectiveObject", "GlProjectiveAnnotation"})
	{
		SCOPED_TRACE(name);
		EXPECT_EQ(factory.create(name, {plain.get()}, {&point}), nullptr);
		EXPECT_EQ(factory.create(name, {set.get()}, {}), nullptr);
		EXPECT_EQ(factory.create(name, {set.get()}, {&point, &point}), nullptr);
		EXPECT_EQ(factory.create(name, {set.get(), set.get()}, {&point}), nullptr);
		EXPECT_EQ(factory.create(name, {set.get()}), nullptr);
	}
	EXPECT_EQ(factory.create("GlProjectiveAnnotation", {set.get()}, {&glMesh}), nullptr);
}
