// Scene objects, views and the slice renderer drawn on the GPU into a view's own framebuffer; pixels
// are compared with values worked out by hand.

#include "host/gl/FixedFunctionPipeline.h"
#include "host/gl/GlArrow.h"
#include "host/gl/GlBox.h"
#include "host/gl/GlCircle.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/GlLine.h"
#include "host/gl/GlMesh.h"
#include "host/gl/GlObjectFactory.h"
#include "host/gl/GlPoint.h"
#include "host/gl/GlPointCloud.h"
#include "host/gl/GlPolyLine.h"
#include "host/gl/GlRenderTarget.h"
#include "host/gl/GlSliceRendererImage.h"
#include "host/gl/GlSliceView.h"
#include "host/gl/GlView.h"
#include "host/gl/GlVolumeView.h"
#include "host/gl/VertexBuffer.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/Mesh.h"
#include "host/lib/PointCloud.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace Ostrelan;

namespace
{
	/// Red, green, blue of the pixel (x, y), y counted from the top row.
	Eigen::Vector3i pixel(const GlRenderTarget& target, int x, int y)
	{
		const auto* p = target.pixels().data() + (size_t(y) * size_t(target.width()) + size_t(x)) * 4;
		return {p[0], p[1], p[2]};
	}

	/// A 4 x 4 float image, 1 mm pixels, with the values row by row.
	std::unique_ptr<SharedImageSet> image4x4(const std::vector<float>& values)
	{
		auto image = TypedImage<float>::create(4, 4);
		for (int y = 0; y < 4; ++y)
			for (int x = 0; x < 4; ++x)
				image->at(x, y) = values[size_t(y * 4 + x)];
		return std::make_unique<SharedImageSet>(std::move(image));
	}

	/// A slice view of width x height pixels whose slice shows `halfSize` mm either side of the origin.
	std::unique_ptr<GlSliceView> sliceView(double halfSize)
	{
		auto view = std::make_unique<GlSliceView>();
		view->slice().slice().sizes = Eigen::Vector2d(halfSize, halfSize);
		return view;
	}

	/// Records the order in which its draws happen.
	class RecordingObject : public GlObject
	{
	public:
		RecordingObject(std::string name, std::vector<std::string>& log)
			: m_name(std::move(name))
			, m_log(log)
		{
		}
		void draw(const GlView&) override { m_log.push_back(m_name); }
		std::string typeName() const override { return "Recording"; }

	private:
		std::string m_name;
		std::vector<std::string>& m_log;
	};
}

namespace
{
	/// Draws its segment straight through the cached colour pipeline, the way plug-in objects do:
	/// positions as three doubles, an empty channel 1, colours as three floats.
	class PipelineSegment : public GlObject
	{
	public:
		PipelineSegment(const Eigen::Vector3d& a, const Eigen::Vector3d& b)
			: m_a(a)
			, m_b(b)
		{
		}
		void draw(const GlView& view) override
		{
			GL::VertexBuffer buffer(GL_STATIC_DRAW);
			buffer.setAttribute(0, std::vector<double>{m_a.x(), m_a.y(), m_a.z(), m_b.x(), m_b.y(), m_b.z()}, 3);
			buffer.setAttribute(1, std::vector<float>{}, 1);
			buffer.setAttribute(2, std::vector<float>{0, 1, 0, 0, 1, 0}, 3);
			EXPECT_FALSE(GL::FixedFunctionPipeline::enable(view.viewState(), 2)) << "only selection 1 exists";
			ASSERT_TRUE(GL::FixedFunctionPipeline::enable(view.viewState(), 1, view.orderIndependentTransparency()));
			buffer.draw(GL_LINES);
			GL::FixedFunctionPipeline::disable();
		}
		std::string typeName() const override { return "PipelineSegment"; }

	private:
		Eigen::Vector3d m_a, m_b;
	};
}

class SceneGpu : public testing::Test
{
protected:
	void SetUp() override
	{
		if (!GL::hasCurrentContext())
			GTEST_SKIP() << "no GL context";
	}
};

// Window 0 to 100 (level 50, window 100): each pixel of the image fills a 16 x 16 block of the 64 x 64
// view, with grey round(255 · clamp(v / 100)). Opacity 0.5 over the black background halves it; with
// the image moved away only `setIgnoreMatrix(true)` brings it back where the slice is.
TEST_F(SceneGpu, SliceRendererGivesTheGreyOfWindowAndLevel)
{
	const std::vector<float> values = {-20, 0, 5, 10, 25, 33, 50, 60, 75, 80, 99, 100, 120, 40, 2.5f, 66};
	auto set = image4x4(values);
	DisplayOptions2d options;
	options.setLevel(50.0);
	options.setWindow(100.0);
	auto view = sliceView(2.0);
	view->slice().setData({{set.get(), &options}});
	GlRenderTarget target;

	auto expectGrey = [&](double factor, const std::string& what) {
		for (int y = 0; y < 4; ++y)
			for (int x = 0; x < 4; ++x)
			{
				const double v = values[size_t(y * 4 + x)];
				const int grey = int(std::lround(255.0 * std::clamp(v / 100.0, 0.0, 1.0) * factor));
				const Eigen::Vector3i p = pixel(target, 16 * x + 8, 16 * y + 8);
				EXPECT_NEAR(p[0], grey, 1) << what << " pixel " << x << "," << y << " value " << v;
				EXPECT_EQ(p[0], p[1]);
				EXPECT_EQ(p[1], p[2]);
			}
	};
	ASSERT_TRUE(target.render(*view, 64, 64, Eigen::Vector4f(0, 0, 0, 1)));
	expectGrey(1.0, "opaque");

	options.setAlpha(0.5);
	ASSERT_TRUE(target.render(*view, 64, 64, Eigen::Vector4f(0, 0, 0, 1)));
	expectGrey(0.5, "half opaque");
	options.setAlpha(1.0);

	// The hot transfer function: red, green and blue rise one after the other over the window.
	options.setTransferFunction(2);
	ASSERT_TRUE(target.render(*view, 64, 64, Eigen::Vector4f(0, 0, 0, 1)));
	for (int i = 0; i < 16; ++i)
	{
		const double g = std::clamp(values[size_t(i)] / 100.0, 0.0, 1.0);
		const Eigen::Vector3i p = pixel(target, 16 * (i % 4) + 8, 16 * (i / 4) + 8);
		for (int c = 0; c < 3; ++c)
			EXPECT_NEAR(p[c], std::lround(255.0 * std::clamp(3.0 * g - c, 0.0, 1.0)), 1) << "value " << values[size_t(i)] << " channel " << c;
	}
	options.setTransferFunction(0);

	// Masking mode 1: the pixels the mask leaves out (the left column here) are not drawn.
	auto maskImage = TypedImage<std::uint8_t>::create(4, 4);
	for (int y = 0; y < 4; ++y)
		for (int x = 0; x < 4; ++x)
			maskImage->at(x, y) = x == 0 ? 0 : 1;
	set->setMask(std::make_shared<ExplicitMask>(std::shared_ptr<TypedImage<std::uint8_t>>(std::move(maskImage))), 0);
	ASSERT_TRUE(target.render(*view, 64, 64, Eigen::Vector4f(0, 0, 1, 1)));
	expectGrey(1.0, "mask not shown");
	options.setMaskingMode(1);
	ASSERT_TRUE(target.render(*view, 64, 64, Eigen::Vector4f(0, 0, 1, 1)));
	for (int y = 0; y < 4; ++y)
	{
		EXPECT_EQ(pixel(target, 8, 16 * y + 8), Eigen::Vector3i(0, 0, 255)) << "left out, background shows";
		const int grey = int(std::lround(255.0 * std::clamp(values[size_t(y * 4 + 1)] / 100.0, 0.0, 1.0)));
		EXPECT_NEAR(pixel(target, 24, 16 * y + 8)[0], grey, 1);
	}
	options.setMaskingMode(0);
	set->setMask(nullptr, 0);

	// Flipping mirrors the picture: left-right, then also top-bottom.
	view->setFlip(true, false);
	ASSERT_TRUE(target.render(*view, 64, 64, Eigen::Vector4f(0, 0, 0, 1)));
	EXPECT_NEAR(pixel(target, 8, 8)[0], std::lround(255.0 * 10 / 100.0), 1) << "pixel (3, 0) at the left";
	view->setFlip(true, true);
	ASSERT_TRUE(target.render(*view, 64, 64, Eigen::Vector4f(0, 0, 0, 1)));
	EXPECT_NEAR(pixel(target, 8, 8)[0], std::lround(255.0 * 66 / 100.0), 1) << "pixel (3, 3) at the top left";
	view->setFlip(false, false);

	Eigen::Matrix4d moved = Eigen::Matrix4d::Identity();
	moved(0, 3) = 100.0;
	set->setMatrix(moved, 0);
	ASSERT_TRUE(target.render(*view, 64, 64, Eigen::Vector4f(0, 0, 0, 1)));
	EXPECT_EQ(pixel(target, 56, 56), Eigen::Vector3i(0, 0, 0)) << "the image lies 100 mm away";
	view->sliceRenderer().setIgnoreMatrix(true);
	ASSERT_TRUE(target.render(*view, 64, 64, Eigen::Vector4f(0, 0, 0, 1)));
	expectGrey(1.0, "matrix ignored");

	// A texture lives as long as its image: replacing the frame frees the old one at the next draw.
	EXPECT_EQ(view->sliceRenderer().textureCount(), 1);
	set->replace(0, std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<float>::create(4, 4))));
	ASSERT_TRUE(target.render(*view, 64, 64, Eigen::Vector4f(0, 0, 0, 1)));
	EXPECT_EQ(view->sliceRenderer().textureCount(), 1);
}

// A red line from pixel (2, 5) to pixel (29, 20) of a 32 x 32 view (1 mm per pixel) colours pixels of the
// Bresenham line, give or take one pixel, every pixel of it has a red neighbour, and nothing else is coloured.
TEST_F(SceneGpu, LineProgramDrawsTheLineAndNothingElse)
{
	auto view = sliceView(16.0);
	auto world = [](int px, int py) { return Eigen::Vector3d(px - 15.5, py - 15.5, 0.0); };
	GlLine line(world(2, 5), world(29, 20));
	line.setColor(Eigen::Vector4f(1, 0, 0, 1));
	view->addObject(&line);
	GlRenderTarget target;
	ASSERT_TRUE(target.render(*view, 32, 32, Eigen::Vector4f(0, 0, 0, 1)));

	std::set<std::pair<int, int>> bresenham;
	{
		int x0 = 2, y0 = 5;
		const int x1 = 29, y1 = 20, dx = x1 - x0, dy = -(y1 - y0);
		int err = dx + dy;
		while (true)
		{
			bresenham.insert({x0, y0});
			if (x0 == x1 && y0 == y1)
				break;
			const int e2 = 2 * err;
			if (e2 >= dy)
			{
				err += dy;
				++x0;
			}
			if (e2 <= dx)
			{
				err += dx;
				++y0;
			}
		}
	}
	auto near = [](const std::set<std::pair<int, int>>& set, int x, int y) {
		for (int ox = -1; ox <= 1; ++ox)
			for (int oy = -1; oy <= 1; ++oy)
				if (set.count({x + ox, y + oy}))
					return true;
		return false;
	};
	std::set<std::pair<int, int>> red;
	for (int y = 0; y < 32; ++y)
		for (int x = 0; x < 32; ++x)
		{
			const Eigen::Vector3i p = pixel(target, x, y);
			EXPECT_EQ(p[1], 0) << x << "," << y;
			EXPECT_EQ(p[2], 0) << x << "," << y;
			if (p[0] > 0)
			{
				EXPECT_EQ(p[0], 255) << x << "," << y;
				red.insert({x, y});
				EXPECT_TRUE(near(bresenham, x, y)) << "stray red pixel " << x << "," << y;
			}
		}
	for (const auto& [x, y] : bresenham)
		EXPECT_TRUE(near(red, x, y)) << "missing near " << x << "," << y;
	EXPECT_GE(red.size(), bresenham.size() - 2);

	// The same pipeline used directly with RGB colours: a green vertical segment in column 10, rows 4 to 27.
	view->removeObject(&line);
	PipelineSegment segment(world(10, 4), world(10, 27));
	view->addObject(&segment);
	ASSERT_TRUE(target.render(*view, 32, 32, Eigen::Vector4f(0, 0, 0, 1)));
	int green = 0;
	for (int y = 0; y < 32; ++y)
		for (int x = 0; x < 32; ++x)
		{
			const Eigen::Vector3i p = pixel(target, x, y);
			if (p == Eigen::Vector3i(0, 255, 0))
			{
				++green;
				EXPECT_LE(std::abs(x - 10), 1) << x << "," << y;
				EXPECT_TRUE(y >= 3 && y <= 28) << x << "," << y;
			}
			else
				EXPECT_EQ(p, Eigen::Vector3i(0, 0, 0)) << x << "," << y;
		}
	EXPECT_GE(green, 22);
}

// Objects draw sorted by rendering order, equal orders in adding order; hidden ones not at all.
TEST_F(SceneGpu, ObjectsDrawByRenderingOrderStably)
{
	std::vector<std::string> log;
	RecordingObject a("a", log), b("b", log), c("c", log), hidden("hidden", log);
	a.setRenderingOrder(2);
	b.setRenderingOrder(1);
	c.setRenderingOrder(1);
	hidden.setVisible(false);
	GlVolumeView view;
	for (GlObject* o : std::vector<GlObject*>{&a, &b, &c, &hidden})
		view.addObject(o);
	GlRenderTarget target;
	ASSERT_TRUE(target.render(view, 8, 8, Eigen::Vector4f(0, 0, 0, 1)));
	EXPECT_EQ(log, std::vector<std::string>({"b", "c", "a"}));
	EXPECT_EQ(view.lastDrawOrder(), std::vector<const GlObject*>({&b, &c, &a}));
}

// Every kind of scene object in a slice view and a volume view: adding (twice adds once), the record
// (type, colour, points, vertices drawn), hiding (not drawn) and removing (twice is harmless).
TEST_F(SceneGpu, SceneRecordOfEveryObjectKind)
{
	Mesh mesh({{0, 0, 0}, {10, 0, 0}, {0, 10, 0}}, {{0, 1, 2}});
	PointCloud cloud({{1, 2, 0}, {3, 4, 0}, {-5, 0, 0}});
	struct Case
	{
		std::string type;
		std::function<std::unique_ptr<GlObject>()> make;
		int verticesIn2D;	// sent by one draw in the slice view
		int verticesIn3D;	// and in the volume view
	};
	const std::vector<Case> cases = {
		{"GlPoint", [] { return std::make_unique<GlPoint>(Eigen::Vector3d(1, 2, 0)); }, 1, 1},
		{"GlLine", [] { return std::make_unique<GlLine>(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(5, 5, 0)); }, 2, 2},
		{"GlPolyLine", [] { return std::make_unique<GlPolyLine>(std::vector<Eigen::Vector3d>{{0, 0, 0}, {5, 0, 0}, {5, 5, 0}}, true); }, 3, 3},
		{"GlCircle", [] { return std::make_unique<GlCircle>(Eigen::Vector3d::Zero(), 5.0); }, 64, 64},
		{"GlArrow", [] { return std::make_unique<GlArrow>(Eigen::Vector3d::Zero(), Eigen::Vector3d(8, 0, 0)); }, 6, 6},
		// The box crosses the slice plane z = 0 in a square (4 corners); in 3-D its 12 edges.
		{"GlBox", [] { return std::make_unique<GlBox>(Eigen::Vector3d::Zero(), Eigen::Vector3d(10, 10, 10)); }, 4, 24},
		// A mesh and a point cloud draw in slice views only in their 2-D modes (off here).
		{"GlMesh", [&] { return std::make_unique<GlMesh>(&mesh); }, 0, 3},
		{"GlPointCloud", [&] { return std::make_unique<GlPointCloud>(&cloud); }, 0, 3},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.type);
		auto object = c.make();
		GlSliceView slice;
		slice.slice().slice().sizes = Eigen::Vector2d(20, 20);
		GlVolumeView volume;
		GlRenderTarget target;
		for (GlView* view : std::vector<GlView*>{&slice, &volume})
		{
			const int expected = view == &slice ? c.verticesIn2D : c.verticesIn3D;
			view->addObject(object.get());
			view->addObject(object.get());
			ASSERT_EQ(view->sceneRecord().size(), 1u);
			EXPECT_EQ(view->sceneRecord()[0].typeName, c.type);
			ASSERT_TRUE(target.render(*view, 16, 16, Eigen::Vector4f(0, 0, 0, 1)));
			EXPECT_EQ(view->sceneRecord()[0].vertices, expected);
			EXPECT_TRUE(view->sceneRecord()[0].visible);
			object->setVisible(false);
			ASSERT_TRUE(target.render(*view, 16, 16, Eigen::Vector4f(0, 0, 0, 1)));
			EXPECT_FALSE(view->sceneRecord()[0].visible);
			EXPECT_EQ(view->sceneRecord()[0].vertices, 0);
			EXPECT_TRUE(view->lastDrawOrder().empty());
			object->setVisible(true);
			view->removeObject(object.get());
			view->removeObject(object.get());
			EXPECT_TRUE(view->sceneRecord().empty());
			ASSERT_TRUE(target.render(*view, 16, 16, Eigen::Vector4f(0, 0, 0, 1)));
		}
	}
	GlPoint point(Eigen::Vector3d(1, 2, 3));
	point.setColor(Eigen::Vector4f(0, 1, 0, 1));
	GlVolumeView view;
	view.addObject(&point);
	EXPECT_EQ(view.sceneRecord()[0].colour, Eigen::Vector4f(0, 1, 0, 1));
	EXPECT_EQ(view.sceneRecord()[0].points, std::vector<Eigen::Vector3d>({Eigen::Vector3d(1, 2, 3)}));
}

// The box announces changes only when a value changes; its cross-section with a plane through its centre
// is the square of its side.
TEST(GlBox, ChangeSignalAndCrossSection)
{
	GlBox box(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(4, 6, 8));
	int changes = 0;
	box.signalChanged.connect(nullptr, [&] { ++changes; });
	box.setCentre(Eigen::Vector3d(1, 2, 3));
	box.setWireframeColor(Eigen::Vector4f(1, 0, 1, 1));
	box.setCrossSectionColor(Eigen::Vector4f(1, 0, 1, 1));
	box.setSize(Eigen::Vector3d(4, 6, 8));
	EXPECT_EQ(changes, 2);
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose(2, 3) = 3.0;
	const std::vector<Eigen::Vector3d> section = box.crossSection(pose);
	ASSERT_EQ(section.size(), 4u);
	for (const Eigen::Vector3d& p : section)
	{
		EXPECT_NEAR(std::abs(p.x() - 1.0), 2.0, 1e-12);
		EXPECT_NEAR(std::abs(p.y() - 2.0), 3.0, 1e-12);
		EXPECT_NEAR(p.z(), 3.0, 1e-12);
	}
	pose(2, 3) = 7.5;
	EXPECT_TRUE(box.crossSection(pose).empty()) << "the plane misses the box";
}

// A view's render leaves depth test, blending, polygon offset, viewport and the framebuffer binding as
// they were; a view of zero size draws nothing and its target allocates no framebuffer.
TEST_F(SceneGpu, RenderRestoresStateAndZeroSizeDrawsNothing)
{
	GLuint fbo = 0, texture = 0;
	glGenTextures(1, &texture);
	glBindTexture(GL_TEXTURE_2D, texture);
	glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
	glGenFramebuffers(1, &fbo);
	glBindFramebuffer(GL_FRAMEBUFFER, fbo);
	glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
	glViewport(1, 2, 3, 1);
	glDisable(GL_DEPTH_TEST);
	glEnable(GL_BLEND);
	glBlendFunc(GL_ONE, GL_ZERO);
	glEnable(GL_POLYGON_OFFSET_FILL);

	auto set = image4x4(std::vector<float>(16, 50.f));
	DisplayOptions2d options;
	GlBox box(Eigen::Vector3d::Zero(), Eigen::Vector3d(3, 3, 3));
	GlMesh mesh(nullptr);
	for (int kind = 0; kind < 2; ++kind)
	{
		std::unique_ptr<GlView> view;
		if (kind == 0)
		{
			auto slice = sliceView(2.0);
			slice->slice().setData({{set.get(), &options}});
			view = std::move(slice);
		}
		else
			view = std::make_unique<GlVolumeView>();
		view->addObject(&box);
		view->addObject(&mesh);
		GlRenderTarget target;
		ASSERT_TRUE(target.render(*view, 16, 16, Eigen::Vector4f(0, 0, 0, 1)));
		GLint binding = 0, vp[4] = {};
		glGetIntegerv(GL_FRAMEBUFFER_BINDING, &binding);
		glGetIntegerv(GL_VIEWPORT, vp);
		EXPECT_EQ(GLuint(binding), fbo);
		EXPECT_EQ(vp[0], 1);
		EXPECT_EQ(vp[1], 2);
		EXPECT_EQ(vp[2], 3);
		EXPECT_EQ(vp[3], 1);
		EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
		EXPECT_TRUE(glIsEnabled(GL_BLEND));
		EXPECT_TRUE(glIsEnabled(GL_POLYGON_OFFSET_FILL));
		GLint src = 0;
		glGetIntegerv(GL_BLEND_SRC_RGB, &src);
		EXPECT_EQ(src, GL_ONE);
		// The view's own draw straight into the bound framebuffer restores the same.
		view->resize(4, 4);
		EXPECT_TRUE(view->render());
		glGetIntegerv(GL_VIEWPORT, vp);
		EXPECT_EQ(vp[2], 3);
		EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));

		GlRenderTarget empty;
		EXPECT_FALSE(empty.render(*view, 0, 16, Eigen::Vector4f(0, 0, 0, 1)));
		EXPECT_FALSE(empty.render(*view, 16, 0, Eigen::Vector4f(0, 0, 0, 1)));
		EXPECT_FALSE(empty.allocated());
		view->resize(0, 5);
		EXPECT_FALSE(view->render());
	}
	glDisable(GL_BLEND);
	glDisable(GL_POLYGON_OFFSET_FILL);
	glBlendFunc(GL_ONE, GL_ZERO);
	glBindFramebuffer(GL_FRAMEBUFFER, 0);
	glDeleteFramebuffers(1, &fbo);
	glDeleteTextures(1, &texture);
}

// A wrapping object's creator receives the scene objects to wrap; creators of data alone ignore them,
// and a creator that refuses the lists gives null.
TEST(GlObjectFactory, CreatorsThatTakeSceneObjects)
{
	GlObjectFactory& factory = GlObjectFactory::get();
	GlPoint inner(Eigen::Vector3d(1, 2, 3));
	std::vector<GlObject*> seen;
	factory.registerType("Test.Wrapper",
		[&seen](const std::vector<Data*>& data, const std::vector<GlObject*>& objects) -> std::unique_ptr<GlObject> {
			seen = objects;
			if (!data.empty() || objects.size() != 1)
				return nullptr;
			return std::make_unique<GlPoint>();
		});
	factory.registerType("Test.DataOnly", [](const std::vector<Data*>&) -> std::unique_ptr<GlObject> {
		return std::make_unique<GlBox>();
	});
	EXPECT_NE(factory.create("Test.Wrapper", {}, {&inner}), nullptr);
	EXPECT_EQ(seen, std::vector<GlObject*>{&inner});
	EXPECT_EQ(factory.create("Test.Wrapper", {}, {&inner, &inner}), nullptr);
	EXPECT_EQ(factory.create("Test.Wrapper", {}), nullptr);
	EXPECT_TRUE(seen.empty());
	ASSERT_NE(factory.create("Test.DataOnly", {}, {&inner}), nullptr);
	EXPECT_EQ(factory.create("Test.DataOnly", {})->typeName(), "GlBox");
	EXPECT_TRUE(factory.unregisterType("Test.Wrapper"));
	EXPECT_TRUE(factory.unregisterType("Test.DataOnly"));
	EXPECT_EQ(factory.create("Test.Wrapper", {}, {&inner}), nullptr);
}
