#pragma once

#include <Eigen/Core>

namespace Ostrelan::GL
{
	class ViewState;

	/// The host's plain vertex stage for full-screen passes, registered with `ShaderSources` under the name
	/// "FixedFunctionPipeline.vert" while this layer is loaded. It takes the positions of
	/// `FullscreenSquare` (attribute 0) and hands the fragment stage `in vec2 texCoord`, the texture
	/// coordinates of the pixel centre in [0, 1] (x along columns, y along rows from the first row).
	namespace FixedFunctionPipeline
	{
		/// "FixedFunctionPipeline.vert".
		const char* vertexShaderName();
		/// The colour stages for lines, points and triangles in a scene: the vertex stage takes the position
		/// (attribute 0, dvec3) and a colour (attribute 2, RGB or RGBA; attribute 1 is not read) and places
		/// the vertex with the uniforms "u_projection" and "u_modelView" (the two matrices of a
		/// `ViewState`); the fragment stage writes the colour. "FixedFunctionPipelineColour.vert" and
		/// "FixedFunctionPipelineColour.frag".
		const char* colourVertexShaderName();
		const char* colourFragmentShaderName();

		/// Enables the colour program of the current context (built once per context and kept) with the
		/// state's projection and model-view. Shader selection 1 (per-vertex colours) is the only one; the
		/// order-independent transparency of a view is accepted and not used (this host has none). False
		/// (nothing enabled) without a context or for another selection.
		bool enable(const ViewState& state, int shaderSelection = 1, const void* orderIndependentTransparency = nullptr);
		/// Disables the program enabled by `enable`.
		void disable();
	}
}
