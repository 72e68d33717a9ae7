/*
 * Convolves an image on the GPU in two render passes that share one shader: the first sums along x
 * into a float intermediate, the second sums that along y into the output and applies the mask. A
 * kernel has to be set before compute will run. The kernel image and the shader programs are made
 * on first use and kept, with one program cache for 2-D and one for 3-D sources because their
 * samplers differ.
 */
#include "host/gl/GlSeparableConvolutionFilter.h"

#include "host/gl/GlFilterImages.h"
#include "host/gl/GlMask.h"
#include "host/gl/ImageProgram.h"
#include "host/gl/MultiAbstractInclude.h"
#include "host/gl/ProgramCache.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/Mask.h"
#include "host/lib/SharedImage.h"

#include <string>

namespace Ostrelan
{
	namespace
	{
		// One pass along `direction`; the second pass applies the input's mask. Taps beyond the image read
		// its nearest edge pixel.
		const char* const kSeparableShaderHead = R"(
in vec3 texCoord;
flat in int sliceIndex;
out vec4 fragColor;
uniform GenericSampler texIn;
uniform GenericSampler texOrig;
uniform sampler2D texKernel;
uniform int kernelSize;
uniform ivec3 size;
uniform ivec2 direction;
// original = normalised * map.x + map.y; normalised = original * outMap.x + outMap.y
uniform vec2 inMap;
uniform vec2 origMap;
uniform vec2 outMap;

#ifdef SAMPLER_3D
#define FETCH(s, p) texelFetch(s, ivec3(p, sliceIndex), 0)
#else
#define FETCH(s, p) texelFetch(s, p, 0)
#endif

vec4 tapInput(ivec2 q)
{
	return FETCH(texIn, clamp(q, ivec2(0), size.xy - ivec2(1))) * inMap.x + inMap.y;
}
)";

		// gl_FragCoord lies on pixel centres (x + 0.5), so truncation gives the pixel index. The
		// sum and the source value that replaces it under the mask are both original values, so
		// one outMap serves either.
		const char* const kSeparableShaderMain = R"(
void main()
{
	ivec2 p = ivec2(gl_FragCoord.xy);
	vec4 sum = kernelSum(p, direction);
#ifdef INCLUDE_mask
	if (mask_maskValue(texCoord, vec4(0.0)) != 1.0)
		sum = FETCH(texOrig, p) * origMap.x + origMap.y;
#endif
	fragColor = sum * outMap.x + outMap.y;
}
)";

		std::string separableShader()
		{
			// GLSL needs a function declared before its use, so the part that calls kernelSum
			// comes last.
			return std::string(kSeparableShaderHead) + GL::kernelSumShader() + kSeparableShaderMain;
		}
	}

	GlSeparableConvolutionFilter::GlSeparableConvolutionFilter(GL::Framebuffer* framebuffer)
		: m_framebuffer(framebuffer)
	{
	}

	GlSeparableConvolutionFilter::~GlSeparableConvolutionFilter() = default;

	bool GlSeparableConvolutionFilter::setKernel(const std::vector<float>& taps)
	{
		// Without this, compute would go on using the image built from the previous taps.
		m_kernelImage.reset();
		m_taps.clear();
		if (taps.empty())
			return false;
		m_taps = taps;
		return true;
	}

	bool GlSeparableConvolutionFilter::compute(const SharedImage& in, SharedImage& out)
	{
		if (m_taps.empty() || !GL::hasCurrentContext() || &in == &out || in.dimensions() != out.dimensions())
			return false;
		GlImage* src = in.gl();
		GlImage* dst = out.gl();
		// The second pass samples src while it renders into dst, so the two must not be one image.
		if (!src || !dst || src == dst || !src->isValid() || !dst->isValid())
			return false;
		if (!m_kernelImage)
			m_kernelImage = GlImage::createKernel(m_taps);

		const bool is3D = src->is3D();
		auto& cache = is3D ? m_programs3D : m_programs2D;
		if (!cache)
			cache = std::make_unique<GL::ProgramCache>(
				GL::ImageProgram::fromSource(separableShader(), GL::ImageProgram::genericSamplerDefine(is3D)));
		const std::shared_ptr<Mask> mask = in.mask();
		const GlMask* glMask = mask ? mask->glMask() : nullptr;
		const auto maskInclude = glMask ? glMask->createMultiInclude("mask") : nullptr;

		// Float keeps the row sums from being rounded or clipped to the source's pixel type before
		// the columns are summed.
		GlImage rows(ImageDescriptor(PixelType::Float, src->width(), src->height(), src->slices(), src->channels()));
		auto pass = [&](const GlImage& input, const GlImage& target, const Eigen::Vector2i& direction, bool last) {
			// Only the last pass gets the mask. Masking the rows as well would put unfiltered
			// values into the intermediate, and the column sums of neighbouring pixels would pick
			// them up.
			auto* program = static_cast<GL::ImageProgram*>(
				cache->getProgram(std::vector<const GL::MultiAbstractInclude*>{last ? maskInclude.get() : nullptr}, ""));
			program->setFramebuffer(m_framebuffer);
			program->enable();
			program->setArgument("texIn", input);
			program->setArgument("texOrig", *src);
			program->setArgument("texKernel", *m_kernelImage);
			program->setArgument("kernelSize", int(m_taps.size()));
			program->setArgument("size", Eigen::Vector3i(src->width(), src->height(), src->slices()));
			program->setArgument("direction", direction);
			// inMap follows the pass's input, while origMap stays with the source, which the mask
			// branch reads.
			program->setArgument("inMap", GL::readValueMap(input));
			program->setArgument("origMap", GL::readValueMap(*src));
			program->setArgument("outMap", GL::writeValueMap(target));
			if (last && maskInclude)
				maskInclude->setIncludeArguments(*program, "mask");
			const bool ok = program->compute(target);
			program->unbindImages(true);
			program->disable();
			return ok;
		};
		// The columns read what the rows wrote, and a failed row pass ends here before dst is
		// touched. With taps 0.25, 0.5, 0.25 a lone pixel of 1 is 0.5 after the rows and 0.25
		// after the columns.
		if (!pass(*src, rows, Eigen::Vector2i(1, 0), false) || !pass(rows, *dst, Eigen::Vector2i(0, 1), true))
			return false;
		out.setDirtyGl();
		return true;
	}
}
