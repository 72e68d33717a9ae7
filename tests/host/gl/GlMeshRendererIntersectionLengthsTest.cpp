#include "host/gl/Framebuffer.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/GlMeshRendererIntersectionLengths.h"
#include "host/gl/MeshGl.h"
#include "host/gl/StateGuard.h"
#include "host/gl/Texture.h"
#include "host/gl/ViewState.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/Mesh.h"
#include "host/lib/TypedImage.h"
#include "tests/common/SegmentChords.h"
#include "tests/host/lib/MeshTestUtils.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <thread>
#include <numbers>

using namespace Ostrelan;

namespace
{
	using MeshTest::cube;

	/// Length of the segment of the ray through a pixel centre inside the box (slab method), from the
	/// near plane on.
	double referenceLength(const GL::ViewState& view, int px, int py, const Eigen::AlignedBox3d& box)
	{
		const Eigen::Vector4i vp = view.viewport();
		const Eigen::Vector3d a = view.unproject(Eigen::Vector3d(vp[0] + px + 0.5, vp[1] + py + 0.5, 0.0));
		const Eigen::Vector3d b = view.unproject(Eigen::Vector3d(vp[0] + px + 0.5, vp[1] + py + 0.5, 1.0));
		return TestSupport::boxChord(a, b, box.min(), box.max());
	}

	std::unique_ptr<TypedImage<float>> renderLengths(const Mesh& mesh, const GL::ViewState& view, int w, int h,
		bool clear, float initial)
	{
		GlImage target(ImageDescriptor(PixelType::Float, w, h, 1, 1));
		EXPECT_TRUE(target.update(std::vector<float>(size_t(w * h), initial)));
		MeshGl meshGl(mesh);
		EXPECT_TRUE(meshGl.isValid());
		GL::Framebuffer fb;
		GlMeshRendererIntersectionLengths renderer;
		GlMeshRendererIntersectionLengths::DisplayOptions options;
		options.clearTarget = clear;
		{
			GL::StateGuard guard(1 | 2 | 8);
			fb.bind();
			fb.attach(GL::Texture(target), GL_COLOR_ATTACHMENT0, 0);
			fb.setDrawBuffers();
			glViewport(0, 0, w, h);
			EXPECT_TRUE(renderer.render(meshGl, options, view));
			fb.detachAll();
		}
		auto out = std::make_unique<TypedImage<float>>(target.descriptor());
		EXPECT_TRUE(target.download(*out));
		return out;
	}

	Eigen::Matrix4d orthographic(double l, double r, double b, double t, double n, double f)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m(0, 0) = 2 / (r - l);
		m(1, 1) = 2 / (t - b);
		m(2, 2) = -2 / (f - n);
		m(0, 3) = -(r + l) / (r - l);
		m(1, 3) = -(t + b) / (t - b);
		m(2, 3) = -(f + n) / (f - n);
		return m;
	}
}

// Seen along an axis with parallel rays, every ray through the cube's face travels its edge.
TEST(GlMeshRendererIntersectionLengths, CubeSeenAlongAnAxisGivesItsEdge)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	Mesh box = cube(20.f);
	ASSERT_TRUE(box.isManifold());
	Eigen::Matrix4d placement = Eigen::Matrix4d::Identity();
	placement.block<3, 1>(0, 3) << 3.0, -2.0, 40.0;
	box.setMatrixToWorld(placement);
	// Looking down the world z axis from z = 200; 1 mm per pixel.
	Eigen::Matrix4d modelView = Eigen::Matrix4d::Identity();
	modelView(2, 3) = -200.0;
	const GL::ViewState view(orthographic(-16, 16, -16, 16, 1, 1000), modelView, Eigen::Vector4i(0, 0, 32, 32));
	auto out = renderLengths(box, view, 32, 32, true, 7.f);
	for (int y = 0; y < 32; ++y)
		for (int x = 0; x < 32; ++x)
		{
			const double cx = x + 0.5 - 16.0, cy = y + 0.5 - 16.0;
			const bool inside = std::abs(cx - 3.0) < 10.0 && std::abs(cy + 2.0) < 10.0;
			EXPECT_NEAR(out->at(x, y), inside ? 20.0 : 0.0, 1e-3) << x << ", " << y;
		}
}

// With a perspective view every ray's length matches the analytic intersection with the box; a view
// whose image rows are flipped (as detector views are) gives the same lengths mirrored.
TEST(GlMeshRendererIntersectionLengths, PerspectiveLengthsMatchTheAnalyticBox)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	Mesh box = cube(20.f);
	Eigen::Affine3d pose = Eigen::Translation3d(2.0, 1.0, -5.0) * Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitY());
	box.setMatrixToWorld(pose.matrix());
	Eigen::Affine3d camera = Eigen::Translation3d(0.0, 0.0, -120.0) * Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX());
	const int w = 48, h = 40;
	const GL::ViewState view(GL::createPerspective(20.0 * std::numbers::pi / 180.0, double(w) / h, 10.0, 500.0), camera.matrix(),
		Eigen::Vector4i(0, 0, w, h));
	auto out = renderLengths(box, view, w, h, false, 0.f);

	// The reference works in the cube's own frame: the view of the cube's coordinates.
	const GL::ViewState local(view.projection(), camera.matrix() * pose.matrix(), view.viewport());
	const Eigen::AlignedBox3d cubeBox(Eigen::Vector3d::Constant(-10.0), Eigen::Vector3d::Constant(10.0));
	int checked = 0, hits = 0;
	for (int y = 1; y < h - 1; ++y)
		for (int x = 1; x < w - 1; ++x)
		{
			// Pixels on the silhouette (where a neighbour's ray misses and this one hits, or the other way)
			// depend on the rasterisation rules; the others must match.
			const double want = referenceLength(local, x, y, cubeBox);
			bool edge = false;
			for (auto [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}})
				edge |= (referenceLength(local, x + dx, y + dy, cubeBox) > 0.0) != (want > 0.0);
			if (edge)
				continue;
			++checked;
			hits += want > 0.0;
			EXPECT_NEAR(out->at(x, y), want, 2e-3 * std::max(1.0, want)) << x << ", " << y;
		}
	EXPECT_GT(hits, 100);
	EXPECT_GT(checked, hits);

	// Rows flipped: the projection's second row negated.
	Eigen::Matrix4d flipped = view.projection();
	flipped.row(1) *= -1.0;
	auto mirrored = renderLengths(box, GL::ViewState(flipped, camera.matrix(), view.viewport()), w, h, true, 0.f);
	for (int y = 0; y < h; ++y)
		for (int x = 0; x < w; ++x)
			EXPECT_NEAR(mirrored->at(x, y), out->at(x, h - 1 - y), 2e-3 * std::max(1.f, out->at(x, h - 1 - y)));

	// Without clearing, the lengths add to what the target holds.
	auto added = renderLengths(box, view, w, h, false, 5.f);
	EXPECT_NEAR(added->at(w / 2, h / 2), out->at(w / 2, h / 2) + 5.f, 1e-3);
	EXPECT_NEAR(added->at(0, 0), 5.f, 1e-6);
}

TEST(GlMeshRendererIntersectionLengths, DeclinesWithoutContextOrMesh)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	GlMeshRendererIntersectionLengths renderer;
	MeshGl empty{Mesh()};
	EXPECT_FALSE(empty.isValid());
	EXPECT_FALSE(renderer.render(empty, {}, GL::ViewState()));
	MeshGl box(cube(2.f));
	bool rendered = true, valid = true;
	std::thread pool([&] {
		rendered = renderer.render(box, {}, GL::ViewState());
		valid = MeshGl(cube(2.f)).isValid();
	});
	pool.join();
	EXPECT_FALSE(rendered);
	EXPECT_FALSE(valid);
}
