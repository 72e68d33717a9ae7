/*
 * Shared groundwork for GPU image filters: GLSL building blocks, a check that yields the source
 * and destination textures, and the linear maps between texture values and original values.
 */
#include "host/gl/GlFilterImages.h"

#include "host/core/Log.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/GlUtils.h"
#include "host/lib/SharedImage.h"

namespace Ostrelan::GL
{
	// GenericSampler is no GLSL type, so it must be defined ahead of this text, and SAMPLER_3D as
	// well when the input is 3-D.
	std::string filterShaderHead()
	{
		return R"(
in vec3 texCoord;
flat in int sliceIndex;
out vec4 fragColor;
uniform GenericSampler src;
uniform ivec3 size;

vec4 fetchAt(ivec3 p)
{
#ifdef SAMPLER_3D
	return texelFetch(src, p, 0);
#else
	return texelFetch(src, p.xy, 0);
#endif
}

)";
	}

	// Tap k reads against the direction, which makes this a convolution: with 5 taps, d is 2 and
	// tap 0 reads p + 2 * direction.
	const char* kernelSumShader()
	{
		return R"(
vec4 kernelSum(ivec2 p, ivec2 direction)
{
	int d = (kernelSize - 1) / 2;
	vec4 sum = vec4(0.0);
	for (int k = 0; k < kernelSize; ++k)
		sum += texelFetch(texKernel, ivec2(k, 0), 0).r * tapInput(p - direction * (k - d));
	return sum;
}
)";
	}

	bool filterImages(SharedImage& in, SharedImage& out, const char* category, GlImage*& src, GlImage*& dst)
	{
		const ImageDescriptor& a = in.descriptor();
		const ImageDescriptor& b = out.descriptor();
		if (a.pixelType != b.pixelType || a.dimensions() != b.dimensions() || a.channels != b.channels)
		{
			LOG_ERROR(category, "Input and output images differ in type, size or channels.");
			return false;
		}
		if (!hasCurrentContext() || !GlImage::hasGpuForm(a.pixelType) || a.channels < 1 || a.channels > 4)
		{
			LOG_ERROR(category, "The filter runs on the GPU only: it needs a current context and images with a GPU form.");
			return false;
		}
		src = in.gl();
		// For filtering in place both pointers are the same texture, which the caller has to allow
		// for when it renders.
		dst = &in == &out ? src : out.gl();
		if (!src || !dst || !src->isValid() || !dst->isValid())
		{
			LOG_ERROR(category, "The images could not be placed on the GPU.");
			return false;
		}
		return true;
	}

	// Solves normalised * typeScale + typeShift = (original + shift) * scale for the original.
	// With typeScale 100, typeShift 0, scale 2 and shift 10 the map is (50, -10), so 0.5 reads as
	// 15; writeValueMap gives (0.02, 0.2), which takes 15 back to 0.5.
	Eigen::Vector2d readValueMap(const GlImage& image)
	{
		double typeShift, typeScale;
		GlUtils::typeNormalization(image.descriptor(), typeShift, typeScale);
		return {typeScale / image.scale(), typeShift / image.scale() - image.shift()};
	}

	Eigen::Vector2d writeValueMap(const GlImage& image)
	{
		double typeShift, typeScale;
		GlUtils::typeNormalization(image.descriptor(), typeShift, typeScale);
		return {image.scale() / typeScale, (image.shift() * image.scale() - typeShift) / typeScale};
	}
}
