#pragma once

#include <string>

namespace Ostrelan
{
	class GlImage;
	class SharedImage;
}

namespace Ostrelan::GL
{
	/// The GPU images a GPU-only filter reads and writes: the input's GPU copy (refreshed) and the output's.
	/// False, with an error under the category, when the images differ in type, size or channels, there is
	/// no current context, or either image has no GPU form. Output and input may be one image.
	/// The head of a filter's fragment shader: the stage interface, the input sampler "src", its size
	/// "size" and `vec4 fetchAt(ivec3 p)`, which reads pixel p (x, y, slice) of 2-D and 3-D inputs alike.
	std::string filterShaderHead();

	bool filterImages(SharedImage& in, SharedImage& out, const char* category, GlImage*& src, GlImage*& dst);
}
