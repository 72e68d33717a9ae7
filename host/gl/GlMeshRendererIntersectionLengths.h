#pragma once

#include <memory>

namespace Ostrelan::GL
{
	class Program;
	class ViewState;
}

namespace Ostrelan
{
	class MeshGl;

	/// Renders, per pixel, the length (in world units) that the pixel's ray travels inside a closed,
	/// consistently oriented mesh: every surface fragment adds its distance along the ray when the ray
	/// leaves the mesh there and subtracts it when the ray enters, summed by additive blending. The ray
	/// starts at the camera centre of the view (perspective) or runs along the viewing direction
	/// (orthographic). The result goes into colour attachment 0 of the bound framebuffer (every channel),
	/// which must hold a float or half-float texture; the viewport must be set by the caller.
	class GlMeshRendererIntersectionLengths
	{
	public:
		struct DisplayOptions
		{
			/// Clear the target to 0 first; otherwise the lengths are added to what it holds (several
			/// meshes accumulate).
			bool clearTarget = false;
		};

		GlMeshRendererIntersectionLengths();
		~GlMeshRendererIntersectionLengths();
		GlMeshRendererIntersectionLengths(const GlMeshRendererIntersectionLengths&) = delete;
		GlMeshRendererIntersectionLengths& operator=(const GlMeshRendererIntersectionLengths&) = delete;

		/// Renders the mesh seen through the view. The blending, depth, culling and program state is
		/// restored afterwards. False without a context or for an invalid mesh copy; throws
		/// std::runtime_error when the program cannot be built.
		bool render(const MeshGl& mesh, const DisplayOptions& options, const GL::ViewState& view);

	private:
		std::unique_ptr<GL::Program> m_program;
	};
}
