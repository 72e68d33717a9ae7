/*
 * Measures the length of each pixel's ray inside a mesh in one unsorted pass that sums signed
 * distances in the colour target. render() first recovers the camera from the view's matrix, then
 * picks a reference distance near the mesh, sets up additive blending and draws. The shader
 * program is built on the first call that gets past the checks and is kept for later ones.
 */
#include "host/gl/GlMeshRendererIntersectionLengths.h"

#include "host/gl/GlHeaders.h"
#include "host/gl/MeshGl.h"
#include "host/gl/Program.h"
#include "host/gl/StateGuard.h"
#include "host/gl/ViewState.h"
#include "host/lib/GlContextQuery.h"

#include <Eigen/LU>
#include <Eigen/SVD>

namespace Ostrelan
{
	namespace
	{
		// The normal is flat so that one triangle has one orientation.
		const char* const kVertexShader = R"(
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
uniform mat4 model;
uniform mat3 normalMatrix;
uniform mat4 viewProjection;
out vec3 worldPosition;
flat out vec3 worldNormal;
void main()
{
	vec4 w = model * vec4(position, 1.0);
	worldPosition = w.xyz / w.w;
	worldNormal = normalMatrix * normal;
	gl_Position = viewProjection * w;
}
)";

		// Only the sign of the dot product matters, so the ray needs no normalising. With
		// reference 12, a ray entering at 10 and leaving at 14 adds 2 and 2, giving 4; the
		// reference cancels because entries and exits are equal in number.
		const char* const kFragmentShader = R"(
in vec3 worldPosition;
flat in vec3 worldNormal;
out vec4 fragColor;
uniform bool perspective;
uniform vec3 eye;        // camera centre (perspective)
uniform vec3 direction;  // viewing direction into the scene (orthographic)
uniform float reference; // subtracted from every distance to keep the sums small; entries and exits pair up
void main()
{
	vec3 ray = perspective ? worldPosition - eye : direction;
	float t = (perspective ? length(worldPosition - eye) : dot(worldPosition, direction)) - reference;
	float leaving = dot(worldNormal, ray) > 0.0 ? 1.0 : -1.0;
	fragColor = vec4(leaving * t);
}
)";
	}

	GlMeshRendererIntersectionLengths::GlMeshRendererIntersectionLengths() = default;
	GlMeshRendererIntersectionLengths::~GlMeshRendererIntersectionLengths() = default;

	bool GlMeshRendererIntersectionLengths::render(const MeshGl& mesh, const DisplayOptions& options,
		const GL::ViewState& view)
	{
		if (!GL::hasCurrentContext() || !mesh.isValid())
			return false;
		if (!m_program)
			m_program = GL::Program::fromSources(kVertexShader, kFragmentShader);

		// The camera: the null vector of the rows x, y and w of world-to-clip. A finite point is the centre
		// of a perspective view; a point at infinity is the direction of an orthographic one.
		const Eigen::Matrix4d worldToClip = view.modelViewProjection();
		Eigen::Matrix<double, 3, 4> rows;
		rows << worldToClip.row(0), worldToClip.row(1), worldToClip.row(3);
		// Singular values come in descending order, so the fourth column of V spans the null
		// space. The full V is needed, since a thin one has only three columns.
		Eigen::JacobiSVD<Eigen::Matrix<double, 3, 4>> svd(rows, Eigen::ComputeFullV);
		const Eigen::Vector4d centre = svd.matrixV().col(3);
		const double scale = centre.head<3>().norm();
		// The null vector has arbitrary sign and length, hence a relative test: a centre 1e9 units
		// or more from the origin counts as infinitely far.
		const bool perspective = std::abs(centre.w()) > 1e-9 * scale;
		Eigen::Vector3d eye = Eigen::Vector3d::Zero();
		Eigen::Vector3d direction = Eigen::Vector3d::UnitZ();
		if (perspective)
			eye = centre.head<3>() / centre.w();
		else
		{
			direction = centre.head<3>().normalized();
			// Into the scene: the way normalised depth grows.
			if (worldToClip.row(2).head<3>().dot(direction) < 0.0)
				direction = -direction;
		}
		const Eigen::Vector3d middle = (mesh.matrixToWorld() * mesh.bounds().center().homogeneous()).hnormalized();
		const double reference = perspective ? (middle - eye).norm() : middle.dot(direction);
		// The inverse transpose keeps a normal's side of its face under uneven scaling or
		// mirroring; it needs an invertible matrix.
		const Eigen::Matrix3d normalMatrix = mesh.matrixToWorld().topLeftCorner<3, 3>().inverse().transpose();

		GL::StateGuard guard(GL::StateGuard::Depth | GL::StateGuard::Raster | GL::StateGuard::Output);
		GLint previousProgram = 0;
		glGetIntegerv(GL_CURRENT_PROGRAM, &previousProgram);
		// Every surface layer must reach the blender; a fragment lost to depth or culling would
		// leave an entry without its exit.
		glDisable(GL_DEPTH_TEST);
		glDisable(GL_CULL_FACE);
		glDisable(GL_SCISSOR_TEST);
		glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
		// Clearing obeys the scissor test and colour mask, so both are set before this.
		if (options.clearTarget)
		{
			const GLfloat zero[4] = {0.f, 0.f, 0.f, 0.f};
			glClearBufferfv(GL_COLOR, 0, zero);
		}
		glEnable(GL_BLEND);
		glBlendEquation(GL_FUNC_ADD);
		glBlendFunc(GL_ONE, GL_ONE);

		m_program->enable();
		m_program->setArgument("model", mesh.matrixToWorld());
		m_program->setArgument("normalMatrix", normalMatrix);
		m_program->setArgument("viewProjection", worldToClip);
		m_program->setArgument("perspective", perspective);
		m_program->setArgument("eye", eye);
		m_program->setArgument("direction", direction);
		m_program->setArgument("reference", reference);
		mesh.draw();
		glUseProgram(GLuint(previousProgram));
		return true;
	}
}
