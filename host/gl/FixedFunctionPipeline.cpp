/*
 * Provides the texts of a pass-through vertex stage and of a colour vertex and fragment pair, and
 * switches the colour pair on with a view's matrices. A static object enters the texts into
 * `ShaderSources` at load and withdraws them at unload, so a program can be built from the names
 * alone. `enable` finds or builds the program of the current context, sets its two uniforms and
 * remembers it for the calling thread. `disable` therefore has to run on the thread that called
 * `enable`.
 */
#include "host/gl/FixedFunctionPipeline.h"

#include "host/gl/Program.h"
#include "host/gl/ShaderSources.h"
#include "host/gl/ViewState.h"
#include "host/lib/GlContextQuery.h"

#include <map>
#include <memory>
#include <mutex>

namespace Ostrelan::GL
{
	namespace
	{
		const char* const kName = "FixedFunctionPipeline.vert";

		// A corner coordinate of -1 becomes texture coordinate 0, 0 becomes 0.5 and 1 becomes 1.
		const char* const kText = R"(
layout(location = 0) in vec2 _position;
out vec2 texCoord;
void main()
{
	texCoord = _position * 0.5 + 0.5;
	gl_Position = vec4(_position, 0.0, 1.0);
}
)";

		const char* const kColourVertexName = "FixedFunctionPipelineColour.vert";
		// Positions are narrowed to float before the multiplication, because both matrices are
		// float.
		const char* const kColourVertexText = R"(
layout(location = 0) in dvec3 _position;
layout(location = 2) in vec4 _colour;
uniform mat4 u_projection;
uniform mat4 u_modelView;
out vec4 colour;
void main()
{
	colour = _colour;
	gl_Position = u_projection * (u_modelView * vec4(vec3(_position), 1.0));
}
)";
		const char* const kColourFragmentName = "FixedFunctionPipelineColour.frag";
		const char* const kColourFragmentText = R"(
in vec4 colour;
out vec4 fragColour;
void main()
{
	fragColour = colour;
}
)";

		/// Announces the stages for as long as this layer is loaded.
		struct Registration
		{
			Registration()
			{
				ShaderSources::registerSource(kName, kText);
				ShaderSources::registerSource(kColourVertexName, kColourVertexText);
				ShaderSources::registerSource(kColourFragmentName, kColourFragmentText);
			}
			~Registration()
			{
				ShaderSources::unregisterSource(kName);
				ShaderSources::unregisterSource(kColourVertexName);
				ShaderSources::unregisterSource(kColourFragmentName);
			}
		};
		const Registration g_registration;

		/// The colour programs by context.
		struct Programs
		{
			std::mutex mutex;
			std::map<const void*, std::unique_ptr<Program>> byContext;
		};
		Programs& programs()
		{
			static Programs p;
			return p;
		}
		// Kept per thread because a GL context is current on one thread at a time.
		thread_local Program* t_enabled = nullptr;
	}

	const char* FixedFunctionPipeline::vertexShaderName() { return kName; }
	const char* FixedFunctionPipeline::colourVertexShaderName() { return kColourVertexName; }
	const char* FixedFunctionPipeline::colourFragmentShaderName() { return kColourFragmentName; }

	bool FixedFunctionPipeline::enable(const ViewState& state, int shaderSelection, const void*)
	{
		if (shaderSelection != 1 || !hasCurrentContext())
			return false;
		Program* program = nullptr;
		{
			Programs& all = programs();
			std::lock_guard<std::mutex> lock(all.mutex);
			// A new context gets an empty slot here; if building the program throws, the slot
			// stays empty and the next call tries again.
			std::unique_ptr<Program>& slot = all.byContext[currentContextHandle()];
			if (!slot)
				slot = std::make_unique<Program>(kColourVertexName, kColourFragmentName);
			program = slot.get();
		}
		program->enable();
		program->setArgument("u_projection", state.projection());
		program->setArgument("u_modelView", state.modelView());
		t_enabled = program;
		return true;
	}

	void FixedFunctionPipeline::disable()
	{
		if (t_enabled)
			t_enabled->disable();
		t_enabled = nullptr;
	}
}
