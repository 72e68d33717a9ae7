#pragma once

namespace Ostrelan::GL
{
	/// The host's plain vertex stage for full-screen passes, registered with `ShaderSources` under the name
	/// "FixedFunctionPipeline.vert" while this layer is loaded. It takes the positions of
	/// `FullscreenSquare` (attribute 0) and hands the fragment stage `in vec2 texCoord`, the texture
	/// coordinates of the pixel centre in [0, 1] (x along columns, y along rows from the first row).
	namespace FixedFunctionPipeline
	{
		/// "FixedFunctionPipeline.vert".
		const char* vertexShaderName();
		/// The colour stages for lines, points and triangles in a scene: the vertex stage takes the position
		/// (attribute 0, dvec3) and an RGBA colour (attribute 1, vec4) and places the vertex with the
		/// uniforms "u_projection" and "u_modelView" (the two matrices of a `ViewState`); the fragment
		/// stage writes the colour. "FixedFunctionPipelineColour.vert" and "FixedFunctionPipelineColour.frag".
		const char* colourVertexShaderName();
		const char* colourFragmentShaderName();
	}
}
