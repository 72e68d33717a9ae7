#pragma once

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
	bool filterImages(SharedImage& in, SharedImage& out, const char* category, GlImage*& src, GlImage*& dst);
}
