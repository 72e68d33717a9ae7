/*
 * Turns calibrated camera poses and marker points into a 3-D picture. The constructor builds the
 * program and one unit sphere; the setters only fill vectors in memory, and nothing of them
 * reaches GL until render. There the camera lines are rebuilt from the stored centres and
 * directions, drawPoints reuses the sphere for each marker, and the base view then draws the scene
 * objects.
 */
#include "ct/gui/GlGeometryView.h"

#include "host/core/Log.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/GlObject.h"
#include "host/gl/IndexBuffer.h"
#include "host/gl/Program.h"
#include "host/gl/VertexBuffer.h"
#include "host/gl/ViewState.h"
#include "host/gl/Viewport.h"
#include "host/lib/Camera.h"
#include "host/lib/GlContextQuery.h"

#include <Eigen/LU>

#include <cmath>
#include <exception>
#include <numbers>

namespace Ostrelan::CT
{
	namespace
	{
		constexpr const char* kGlGeometryViewCategory = "CT.Calibration.GlGeometryView";
		constexpr std::uint16_t kRestart = 0xFFFF;
		// The program is built with the host's verbose compilation (the build log is kept on failure).
		constexpr int kCompilation = GL::Program::Verbose;
		// Shared by prepareViewState and render, which also use the same depth range of 10 to
		// 10000: the scene objects line up with the lines and spheres only while both projections
		// agree.
		constexpr double kFieldOfView = 0.5235987755982988;
	}

	GlGeometryView::GlGeometryView()
	{
		try
		{
			m_program = GL::Program::createVertexFragment(
				"OstrelanCT/Legacy/GlGeometryView.vert", "OstrelanCT/Legacy/GlGeometryView.frag", "", kCompilation);
			m_sphereIndices = std::make_unique<GL::IndexBuffer>(GL_STATIC_DRAW);
			m_sphereVertices = std::make_unique<GL::VertexBuffer>(GL_STATIC_DRAW);
			m_lineVertices = std::make_unique<GL::VertexBuffer>(GL_STATIC_DRAW);
			createSphere();
		}
		catch (const std::exception& e)
		{
			// A failure is logged rather than thrown, so the view can still be created; dropping
			// all four members, even those already built, makes render return false.
			LOG_ERROR(kGlGeometryViewCategory, e.what());
			m_program.reset();
			m_sphereIndices.reset();
			m_sphereVertices.reset();
			m_lineVertices.reset();
		}
	}

	GlGeometryView::~GlGeometryView() = default;

	std::vector<float> GlGeometryView::sphereVertices()
	{
		const float pi = std::numbers::pi_v<float>;
		// The poles are vertices 0 and 113, and ring i starts at vertex 1 + 16 * (i - 1), a layout
		// sphereIndices relies on. For i = 4 and j = 4 both angles are pi/2, so vertex 53 lies at
		// about (0, 1, 0).
		std::vector<float> v = {0.f, 0.f, 1.f};
		for (int i = 1; i <= 7; ++i)
		{
			const float theta = float(i) * pi * 0.125f;
			for (int j = 0; j < 16; ++j)
			{
				const float phi = 2.f * float(j) * pi * 0.0625f;
				v.insert(v.end(), {std::cos(phi) * std::sin(theta), std::sin(phi) * std::sin(theta), std::cos(theta)});
			}
		}
		v.insert(v.end(), {0.f, 0.f, -1.f});
		return v;
	}

	std::vector<std::uint16_t> GlGeometryView::sphereIndices()
	{
		std::vector<std::uint16_t> idx;
		for (std::uint16_t a = 1; a <= 16; ++a)
			idx.insert(idx.end(), {0, a});
		idx.insert(idx.end(), {0, 1, kRestart});
		// Six bands join the ring starting at b to the one at b + 16. They need no restart between
		// them: a band closes on b, b + 16 and the next begins with b + 16, so the joining
		// triangles repeat a vertex and have no area.
		for (std::uint16_t b = 1; b <= 81; b += 16)
		{
			for (std::uint16_t c = b; c < b + 16; ++c)
				idx.insert(idx.end(), {c, std::uint16_t(c + 16)});
			idx.insert(idx.end(), {b, std::uint16_t(b + 16)});
		}
		idx.push_back(kRestart);
		// The last pole walks its ring backwards, from 112 down to 97, so that its triangles wind
		// the same way as the first cap's when seen from outside.
		const std::uint16_t s = 113;
		for (std::uint16_t k = 0; k < 16; ++k)
			idx.insert(idx.end(), {s, std::uint16_t(s - k - 1)});
		idx.insert(idx.end(), {s, 112, kRestart});
		return idx;
	}

	void GlGeometryView::createSphere()
	{
		// Positions go to the program as doubles, like the line vertices, so one vertex stage serves both.
		const std::vector<float> v = sphereVertices();
		m_sphereVertices = std::make_unique<GL::VertexBuffer>(GL_STATIC_DRAW);
		m_sphereVertices->setAttribute(0, std::vector<double>(v.begin(), v.end()), 3);
		m_sphereIndices = std::make_unique<GL::IndexBuffer>(GL_STATIC_DRAW);
		m_sphereIndices->upload(sphereIndices());
	}

	void GlGeometryView::setGeometry(const Eigen::Matrix3d& K, const std::vector<Eigen::Matrix3d>& R,
		const std::vector<Eigen::Vector3d>& t, int width, int height)
	{
		const size_t n = std::min(R.size(), t.size());
		m_cameraPositions.resize(n);
		m_cameraDirections.resize(n);
		for (size_t i = 0; i < n; ++i)
		{
			// A point x projects as K(Rx + t), so the centre is the x that gives zero. With focal
			// length 1000, principal point (256, 256), R the identity, t = (0, 0, 500) and a 512
			// by 512 image, the centre is (0, 0, -500) and the direction (0, 0, 1).
			const Eigen::Matrix3d Ainv = (K * R[i]).inverse();
			m_cameraPositions[i] = -Ainv * K * t[i];
			Eigen::Vector3d d = Ainv * Eigen::Vector3d(width / 2.0, height / 2.0, 1.0);
			if (d.norm() > 0.0)
				d.normalize();
			m_cameraDirections[i] = d;
		}
	}

	void GlGeometryView::setPoints(const std::vector<Eigen::Vector3d>& points)
	{
		if (&points != &m_points)
			m_points = points;
	}

	void GlGeometryView::setPoints0(const std::vector<Eigen::Vector3d>& points)
	{
		if (&points != &m_points0)
			m_points0 = points;
	}

	void GlGeometryView::setInitialPoints(const std::vector<Eigen::Vector3d>& points)
	{
		if (&points != &m_initialPoints)
			m_initialPoints = points;
	}

	void GlGeometryView::clear()
	{
		m_cameraPositions.clear();
		m_cameraDirections.clear();
		m_points.clear();
		m_points0.clear();
		m_initialPoints.clear();
	}

	void GlGeometryView::prepareViewState()
	{
		const Eigen::Matrix4d P = GL::createPerspective(kFieldOfView, double(m_width) / double(std::max(1, m_height)), 10.0, 10000.0);
		setViewState(GL::ViewState(P, m_matrix.inverse(), Eigen::Vector4i(0, 0, m_width, m_height)));
	}

	bool GlGeometryView::render()
	{
		// Cleared before the early returns, so that after a failed render lastRender reports
		// nothing drawn instead of the previous picture.
		m_record = RenderRecord();
		if (!m_program || !m_lineVertices || !m_sphereVertices || !m_sphereIndices)
			return false;
		if (!GL::hasCurrentContext() || m_width <= 0 || m_height <= 0)
			return false;
		const Eigen::Matrix4d P = GL::createPerspective(kFieldOfView, double(m_width) / double(m_height), 10.0, 10000.0);
		const Eigen::Matrix4d V = matrix();
		const Camera camera = Camera::fromGlViewMatrix(V);
		Eigen::Vector3d look = camera.lookVector();
		if (look.norm() > 0.0)
			look.normalize();
		const GLboolean hadBlend = glIsEnabled(GL_BLEND);
		const GL::Viewport previous = GL::Viewport::retrieve();
		glViewport(0, 0, m_width, m_height);

		m_program->enable();
		m_program->setArgument("u_projectionMatrix", P);
		m_program->setArgument("u_viewMatrix", Eigen::Matrix4d(V.inverse()));
		// Uniforms keep their values between draws and drawPoints leaves those of its last sphere,
		// so the lines, already in world coordinates, need the neutral translation and scaling set
		// again.
		m_program->setArgument("u_translation", Eigen::Vector3d(0, 0, 0));
		m_program->setArgument("u_scaling", Eigen::Vector3f(1, 1, 1));
		m_program->setArgument("u_shading", false);
		m_program->setArgument("u_cameraPosition", camera.position());
		m_program->setArgument("u_lookVector", look);
		glEnable(GL_BLEND);

		std::vector<double> positions;
		std::vector<float> colours;
		for (size_t i = 0; i < m_cameraPositions.size(); ++i)
		{
			const Eigen::Vector3f start =
				int(i) == m_highlightedCamera ? Eigen::Vector3f(1.f, 0.7f, 0.f) : Eigen::Vector3f(0.f, 0.3f, 1.f);
			const Eigen::Vector3d a = m_cameraPositions[i];
			const Eigen::Vector3d b = a + 100.0 * m_cameraDirections[i];
			// Each camera adds two entries to both record vectors, which keeps positions and
			// colours paired by index for the upload.
			m_record.lineVertices.insert(m_record.lineVertices.end(), {a, b});
			m_record.lineColours.insert(m_record.lineColours.end(), {start, Eigen::Vector3f(1.f, 1.f, 1.f)});
		}
		for (const auto& p : m_record.lineVertices)
			positions.insert(positions.end(), {p.x(), p.y(), p.z()});
		for (const auto& c : m_record.lineColours)
			colours.insert(colours.end(), {c.x(), c.y(), c.z()});
		m_lineVertices->setAttribute(0, positions, 3);
		m_lineVertices->setAttribute(1, colours, 3);
		if (!positions.empty())
			m_lineVertices->draw(GL_LINES);

		m_program->setArgument("u_shading", true);
		drawPoints();
		m_program->disable();

		if (!hadBlend)
			glDisable(GL_BLEND);
		previous.apply();
		// The scene objects draw with the same camera (prepareViewState), sorted stably by rendering order,
		// with depth testing (drawContents); the base restores the state afterwards.
		return GlView::render();
	}

	void GlGeometryView::drawContents()
	{
		glEnable(GL_DEPTH_TEST);
	}

	void GlGeometryView::drawPoints()
	{
		struct Pass
		{
			const std::vector<Eigen::Vector3d>* points;
			float scaling;
			Eigen::Vector3f colour;
		};
		const Pass passes[3] = {{&m_points, 1.5f, {1.f, 1.f, 1.f}}, {&m_points0, 2.5f, {1.f, 1.f, 0.f}},
			{&m_initialPoints, 1.f, {1.f, 0.f, 0.5f}}};
		for (int k = 0; k < 3; ++k)
		{
			// The sphere buffer holds positions only, so attribute 1 takes one constant colour for
			// the whole pass.
			glVertexAttrib3f(1, passes[k].colour.x(), passes[k].colour.y(), passes[k].colour.z());
			m_program->setArgument("u_scaling", Eigen::Vector3f::Constant(passes[k].scaling).eval());
			for (const Eigen::Vector3d& p : *passes[k].points)
			{
				m_program->setArgument("u_translation", p);
				m_sphereVertices->draw(GL_TRIANGLE_STRIP, m_sphereIndices.get());
				++m_record.spheres[k];
			}
		}
	}
}
