/*
 * Tests the projection arithmetic on plain numbers, then one complete draw on the GPU. The draw
 * fills an image with ones, attaches it to a framebuffer, blends two quads over it from a single
 * index list, and downloads the result to compare every pixel. State changed for the draw is
 * undone in steps, by the scopes of the blending and guard objects and by explicit calls, and
 * checks in between confirm it.
 */
#include "host/gl/Blending.h"
#include "host/gl/Framebuffer.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/IndexBuffer.h"
#include "host/gl/Program.h"
#include "host/gl/StateGuard.h"
#include "host/gl/Texture.h"
#include "host/gl/VertexBuffer.h"
#include "host/gl/ViewState.h"
#include "host/gl/Viewport.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace Ostrelan;

TEST(GlViewState, PerspectiveProjectsAndUnprojects)
{
	// A quarter turn of vertical field of view: at depth 1 the view spans [-1, 1].
	const Eigen::Matrix4d p = GL::createPerspective(std::numbers::pi / 2.0, 2.0, 1.0, 100.0);
	// The viewport starts at (10, 20) and is 200 by 100, so a point on the axis lands at 10 + 100
	// = 110 and 20 + 50 = 70. Depth runs from 0 at the near plane to 1 at the far one.
	const GL::ViewState view(p, Eigen::Matrix4d::Identity(), Eigen::Vector4i(10, 20, 200, 100));
	const Eigen::Vector3d centreNear = view.project(Eigen::Vector3d(0, 0, -1));
	EXPECT_NEAR(centreNear.x(), 110.0, 1e-9);
	EXPECT_NEAR(centreNear.y(), 70.0, 1e-9);
	EXPECT_NEAR(centreNear.z(), 0.0, 1e-9);
	EXPECT_NEAR(view.project(Eigen::Vector3d(0, 0, -100)).z(), 1.0, 1e-9);
	EXPECT_NEAR(view.project(Eigen::Vector3d(0, 1, -1)).y(), 120.0, 1e-9) << "top edge at depth 1";
	EXPECT_NEAR(view.project(Eigen::Vector3d(2, 0, -1)).x(), 210.0, 1e-9) << "aspect 2";
	const Eigen::Vector3d point(0.3, -0.7, -12.0);
	EXPECT_TRUE(view.unproject(view.project(point)).isApprox(point, 1e-9));
}

TEST(GlDrawing, VertexAndIndexBuffersDrawWithRestartAndBlending)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	const char* vs = R"(
layout(location = 0) in dvec2 position;
layout(location = 1) in float value;
out float v;
void main() { v = value; gl_Position = vec4(vec2(position), 0.0, 1.0); }
)";
	const char* fs = R"(
in float v;
out vec4 fragColor;
uniform float alpha;
void main() { fragColor = vec4(v, v, v, alpha); }
)";
	auto program = GL::Program::fromSources(vs, fs);
	GlImage target(ImageDescriptor(PixelType::Float, 8, 2, 1, 1));
	ASSERT_TRUE(target.update(std::vector<float>(16, 1.f)));

	// Two quads as triangle strips in one index list: x in [-1, -0.5] and [0.5, 1].
	GL::VertexBuffer vertices(GL_STATIC_DRAW);
	ASSERT_TRUE(vertices.setAttribute(0,
		std::vector<double>{-1, -1, -0.5, -1, -1, 1, -0.5, 1, 0.5, -1, 1, -1, 0.5, 1, 1, 1}, 2));
	// The value is the same at all four corners of a quad, so interpolation cannot change it
	// across the quad.
	ASSERT_TRUE(vertices.setAttribute(1, std::vector<float>{3, 3, 3, 3, 5, 5, 5, 5}, 1));
	EXPECT_EQ(vertices.vertexCount(), 8);
	GL::IndexBuffer indices;
	// Without the restart entry the strip would run on from vertex 3 to vertex 4 and fill the gap
	// between the quads.
	ASSERT_TRUE(indices.upload({0, 1, 2, 3, GL::IndexBuffer::RestartIndex, 4, 5, 6, 7}));

	GL::Framebuffer fb;
	{
		GL::StateGuard guard(8);
		fb.bind();
		fb.attach(GL::Texture(target), GL_COLOR_ATTACHMENT0, 0);
		fb.setDrawBuffers();
		const GL::Viewport before = GL::Viewport::retrieve();
		GL::Viewport{0, 0, 8, 2}.apply();
		EXPECT_EQ(GL::Viewport::retrieve().width, 8);
		program->enable();
		program->setArgument("alpha", 0.25);
		{
			// Preset 1 mixes by source alpha: 0.25 of the new value and 0.75 of the old.
			GL::Blending blending(1);
			EXPECT_TRUE(glIsEnabled(GL_BLEND));
			EXPECT_TRUE(vertices.draw(GL_TRIANGLE_STRIP, &indices));
		}
		EXPECT_FALSE(glIsEnabled(GL_BLEND)) << "blending restored";
		program->disable();
		fb.detachAll();
		before.apply();
	}
	TypedImage<float> out(target.descriptor());
	ASSERT_TRUE(target.download(out));
	for (int y = 0; y < 2; ++y)
		for (int x = 0; x < 8; ++x)
		{
			// Eight columns span [-1, 1], so each is 0.25 wide and the quads cover columns 0 to 1
			// and 6 to 7. Blending gives 0.75 + 0.75 = 1.5 on the left and 1.25 + 0.75 = 2 on the
			// right; the gap keeps its 1.
			const float want = x < 2 ? 0.25f * 3 + 0.75f : (x >= 6 ? 0.25f * 5 + 0.75f : 1.f);
			EXPECT_FLOAT_EQ(out.at(x, y), want) << x << ", " << y;
		}
	EXPECT_FALSE(glIsEnabled(GL_PRIMITIVE_RESTART));
	EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}
