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
	}
}
