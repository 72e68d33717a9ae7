#pragma once

#include <Eigen/Core>

#include <string>

namespace Ostrelan
{
	class GlImage;
	class SharedImage;
}

namespace Ostrelan::GL
{
	/// The head of a filter's fragment shader: the stage interface, the input sampler "src", its size
	/// "size" and `vec4 fetchAt(ivec3 p)`, which reads pixel p (x, y, slice) of 2-D and 3-D inputs alike.
	std::string filterShaderHead();

	/// GLSL `vec4 kernelSum(ivec2 p, ivec2 direction)`: the sum over the taps k of the kernel in row 0 of
	/// "texKernel" ("kernelSize" taps, centred on tap (kernelSize - 1) / 2) of tap k times
	/// `tapInput(p - direction * (k - centre))`. The shader defines `tapInput(ivec2)` before this text and
	/// decides there what a tap outside the image reads (zero, or the nearest edge pixel).
	const char* kernelSumShader();

	/// The GPU images a GPU-only filter reads and writes: the input's GPU copy (refreshed) and the output's.
	/// False, with an error under the category, when the images differ in type, size or channels, there is
	/// no current context, or either image has no GPU form. Output and input may be one image.
	bool filterImages(SharedImage& in, SharedImage& out, const char* category, GlImage*& src, GlImage*& dst);

	/// (x, y) with original = normalised * x + y: turns what a shader reads from the image's texture
	/// (normalised for integer types, see GlUtils) into the image's original values.
	Eigen::Vector2d readValueMap(const GlImage& image);
	/// (x, y) with normalised = original * x + y: turns original values into what a shader writes into the
	/// image's texture; the inverse of readValueMap.
	Eigen::Vector2d writeValueMap(const GlImage& image);
}
