#include "host/gl/FixedFunctionPipeline.h"

#include "host/gl/ShaderSources.h"

namespace Ostrelan::GL
{
	namespace
	{
		const char* const kName = "FixedFunctionPipeline.vert";

		const char* const kText = R"(
layout(location = 0) in vec2 _position;
out vec2 texCoord;
void main()
{
	texCoord = _position * 0.5 + 0.5;
	gl_Position = vec4(_position, 0.0, 1.0);
}
)";

		/// Announces the vertex stage for as long as this layer is loaded.
		struct Registration
		{
			Registration() { ShaderSources::registerSource(kName, kText); }
			~Registration() { ShaderSources::unregisterSource(kName); }
		};
		const Registration g_registration;
	}

	const char* FixedFunctionPipeline::vertexShaderName() { return kName; }
}
