#include "host/gl/GlConvolutionFilter.h"

#include "host/gl/AbstractInclude.h"
#include "host/gl/Framebuffer.h"
#include "host/gl/ImageProgram.h"
#include "host/gl/MultiAbstractInclude.h"
#include "host/gl/ProgramCache.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/GlUtils.h"
#include "host/lib/SharedImage.h"

namespace Ostrelan
{
	namespace
	{
		const char* const kConvolutionShader = R"(
in vec3 texCoord;
flat in int sliceIndex;
out vec4 fragColor;
uniform GenericSampler texIn;
uniform sampler2D texKernel;
uniform int kernelSize;
uniform ivec3 size;
// original = normalised * inMap.x + inMap.y; normalised = original * outMap.x + outMap.y
uniform vec2 inMap;
uniform vec2 outMap;

vec4 inputAt(int x, int y)
{
#ifdef INCLUDE_exprIn
	return exprIn_value(vec3((float(x) + 0.5) / float(size.x), (float(y) + 0.5) / float(size.y), texCoord.z));
#else
#ifdef SAMPLER_3D
	vec4 n = texelFetch(texIn, ivec3(x, y, sliceIndex), 0);
#else
	vec4 n = texelFetch(texIn, ivec2(x, y), 0);
#endif
	return n * inMap.x + inMap.y;
#endif
}

void main()
{
	ivec2 p = ivec2(gl_FragCoord.xy);
	int d = (kernelSize - 1) / 2;
	vec4 sum = vec4(0.0);
	for (int k = 0; k < kernelSize; ++k)
	{
		int x = p.x - k + d;
		if (x < 0 || x >= size.x)
			continue;
		sum += texelFetch(texKernel, ivec2(k, 0), 0).r * inputAt(x, p.y);
	}
#ifdef INCLUDE_exprOut
	sum = exprOut_update(sum, texCoord);
#endif
	fragColor = sum * outMap.x + outMap.y;
}
)";
	}

	GlConvolutionFilter::GlConvolutionFilter(GL::Framebuffer* framebuffer, bool)
		: m_framebuffer(framebuffer)
	{
	}

	GlConvolutionFilter::~GlConvolutionFilter() = default;

	bool GlConvolutionFilter::setKernel(const GlImage& kernel)
	{
		m_kernel = nullptr;
		if (!kernel.isValid() || kernel.height() != 1 || kernel.slices() != 1 || kernel.channels() != 1 ||
			kernel.width() < 1 || (kernel.type() != PixelType::Float && kernel.type() != PixelType::HFloat))
			return false;
		m_kernel = &kernel;
		return true;
	}

	bool GlConvolutionFilter::compute(const SharedImage& in, SharedImage& out, const GL::AbstractInclude* input,
		const GL::AbstractInclude* update, bool)
	{
		if (!m_kernel || !GL::hasCurrentContext() || &in == &out)
			return false;
		if (in.dimensions() != out.dimensions())
			return false;
		GlImage* src = in.gl();
		GlImage* dst = out.gl();
		if (!src || !dst || src == dst || !src->isValid() || !dst->isValid())
			return false;

		const bool is3D = src->is3D();
		auto& cache = is3D ? m_programs3D : m_programs2D;
		if (!cache)
			cache = std::make_unique<GL::ProgramCache>(
				GL::ImageProgram::fromSource(kConvolutionShader, GL::ImageProgram::genericSamplerDefine(is3D)));
		const auto inInclude = input ? input->createMultiInclude("exprIn") : nullptr;
		const auto outInclude = update ? update->createMultiInclude("exprOut") : nullptr;
		auto* program = static_cast<GL::ImageProgram*>(
			cache->getProgram(std::vector<const GL::MultiAbstractInclude*>{inInclude.get(), outInclude.get()}, ""));
		program->setFramebuffer(m_framebuffer);

		double inTypeShift, inTypeScale, outTypeShift, outTypeScale;
		GlUtils::typeNormalization(src->descriptor(), inTypeShift, inTypeScale);
		GlUtils::typeNormalization(dst->descriptor(), outTypeShift, outTypeScale);
		const Eigen::Vector2d inMap(inTypeScale / src->scale(), inTypeShift / src->scale() - src->shift());
		const Eigen::Vector2d outMap(dst->scale() / outTypeScale, (dst->shift() * dst->scale() - outTypeShift) / outTypeScale);

		program->enable();
		program->setArgument("texIn", *src);
		program->setArgument("texKernel", *m_kernel);
		program->setArgument("kernelSize", m_kernel->width());
		program->setArgument("size", Eigen::Vector3i(src->width(), src->height(), src->slices()));
		program->setArgument("inMap", inMap);
		program->setArgument("outMap", outMap);
		if (inInclude)
			inInclude->setIncludeArguments(*program, "exprIn");
		if (outInclude)
			outInclude->setIncludeArguments(*program, "exprOut");
		const bool ok = program->compute(*dst);
		program->unbindImages(true);
		program->disable();
		if (ok)
			out.setDirtyGl();
		return ok;
	}
}
