#include "host/gl/GlReduction.h"

#include "host/core/Log.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/ImageProgram.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/TypedImage.h"

#include <atomic>
#include <stdexcept>

namespace Ostrelan::GL
{
	namespace
	{
		const char* const kCategory = "GL.GlReduction";
		std::atomic<uint64_t> g_reductions{0};

		// Fragment (y, z) of the target holds the sum of row y of slice z. The sum runs in double, so that
		// long rows lose no more than the final rounding to float.
		const char* const kShader = R"(
uniform GenericSampler inputImage;
uniform int rowLength;
out vec4 fragColor;

void main()
{
	ivec2 row = ivec2(gl_FragCoord.xy);
	dvec4 sum = dvec4(0.0);
	for (int x = 0; x < rowLength; ++x)
	{
#ifdef SAMPLER_3D
		sum += dvec4(texelFetch(inputImage, ivec3(x, row.x, row.y), 0));
#else
		sum += dvec4(texelFetch(inputImage, ivec2(x, row.x), 0));
#endif
	}
	fragColor = vec4(sum);
}
)";
	}

	GlReduction::GlReduction(int operation)
		: m_operation(operation)
	{
	}

	GlReduction::~GlReduction() = default;

	uint64_t GlReduction::reductionCount()
	{
		return g_reductions.load();
	}

	std::vector<double> GlReduction::reduce(const GlImage& image)
	{
		if (m_operation != Mean)
		{
			LOG_ERROR(kCategory, "Unknown reduction operation " << m_operation << ".");
			return {};
		}
		const ImageDescriptor& d = image.descriptor();
		if (!hasCurrentContext() || !image.isValid() || d.width < 1 || d.height < 1 || d.slices < 1 || d.channels < 1 || d.channels > 4)
			return {};
		try
		{
			const bool is3D = image.is3D();
			std::unique_ptr<ImageProgram>& program = m_programs[is3D ? 1 : 0];
			if (!program)
				program = ImageProgram::fromSource(kShader, ImageProgram::genericSamplerDefine(is3D));

			GlImage rows(PixelType::Float, d.height, d.slices, 1, 4, GL_RGBA32F, nullptr);
			if (!rows.isValid())
				return {};
			program->enable();
			program->setArgument("inputImage", image);
			program->setArgument("rowLength", d.width);
			const bool drawn = program->compute(rows);
			program->unbindImages();
			program->disable();
			TypedImage<float> sums(ImageDescriptor(PixelType::Float, d.height, d.slices, 1, 4));
			if (!drawn || !rows.download(sums))
				return {};

			std::vector<double> result(size_t(d.channels), 0.0);
			const size_t count = size_t(d.height) * size_t(d.slices);
			for (size_t i = 0; i < count; ++i)
				for (int c = 0; c < d.channels; ++c)
					result[size_t(c)] += double(sums.pointer()[i * 4 + size_t(c)]);
			const double pixels = double(d.width) * double(count);
			for (double& v : result)
				v /= pixels;
			++g_reductions;
			return result;
		}
		catch (const std::exception& e)
		{
			LOG_ERROR(kCategory, "The reduction failed: " << e.what());
			return {};
		}
	}
}
