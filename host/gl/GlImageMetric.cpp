/*
 * Measures sharpness as mean squared gradient over squared mean intensity, sharing the summing
 * between GPU and CPU. A shader reduces each row of voxels to one float texel; compute downloads
 * these texels, adds them up and forms the ratio. Programs are built on first use for each sampler
 * kind and then reused. Failures give NaN, while an empty selection or a zero mean gives 0.
 */
#include "host/gl/GlImageMetric.h"

#include "host/core/Log.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/ImageProgram.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/TypedImage.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace Ostrelan
{
	namespace
	{
		const char* const kGlImageMetricCategory = "GL.GlImageMetric";
		// Shared by all instances in the process, so the increment has to be atomic.
		std::atomic<uint64_t> g_computations{0};

		// Fragment (y, z) of the target sums over row y of slice z: (Σ |g|², Σ I, count) of the voxels
		// taking part. Sums run in double; the rows are added in double on the CPU.
		const char* const kSharpnessShader = R"(
uniform GenericSampler inputImage;
uniform ivec3 size;
uniform int thresholds;
uniform float minIntensity;
uniform float maxIntensity;
uniform float border;
out vec4 fragColor;

float value(ivec3 p)
{
	p = clamp(p, ivec3(0), size - 1);
#ifdef SAMPLER_3D
	return texelFetch(inputImage, p, 0).r;
#else
	return texelFetch(inputImage, p.xy, 0).r;
#endif
}

bool inBorder(int i, int n)
{
	return float(i) >= border && float(n - 1 - i) >= border;
}

void main()
{
	ivec2 row = ivec2(gl_FragCoord.xy);
	dvec3 sum = dvec3(0.0);
	bool rowInside = thresholds == 0 || (inBorder(row.x, size.y) && (size.z == 1 || inBorder(row.y, size.z)));
	for (int x = 0; x < size.x && rowInside; ++x)
	{
		ivec3 p = ivec3(x, row.x, row.y);
		float v = value(p);
		if (thresholds != 0 && (!inBorder(x, size.x) || v < minIntensity || v > maxIntensity))
			continue;
		vec3 g = 0.5 * vec3(value(p + ivec3(1, 0, 0)) - value(p - ivec3(1, 0, 0)),
							value(p + ivec3(0, 1, 0)) - value(p - ivec3(0, 1, 0)),
							value(p + ivec3(0, 0, 1)) - value(p - ivec3(0, 0, 1)));
		sum += dvec3(dot(g, g), v, 1.0);
	}
	fragColor = vec4(vec3(sum), 0.0);
}
)";
	}

	GlImageMetric::GlImageMetric(int mode)
		: m_mode(mode)
	{
		// An unknown mode is only logged here; the object still exists, and compute refuses it
		// with NaN.
		if (mode != Sharpness)
			LOG_ERROR(kGlImageMetricCategory, "Unknown image metric mode " << mode << ".");
	}

	GlImageMetric::~GlImageMetric() = default;

	uint64_t GlImageMetric::computeCount()
	{
		return g_computations.load();
	}

	double GlImageMetric::compute(const GlImage& image)
	{
		const double failed = std::numeric_limits<double>::quiet_NaN();
		if (m_mode != Sharpness)
		{
			LOG_ERROR(kGlImageMetricCategory, "Unknown image metric mode " << m_mode << ".");
			return failed;
		}
		const ImageDescriptor& d = image.descriptor();
		if (!GL::hasCurrentContext() || !image.isValid() || d.width < 1 || d.height < 1 || d.slices < 1 || d.channels < 1 || d.channels > 4)
		{
			LOG_ERROR(kGlImageMetricCategory, "No GPU image to measure (or no GL context).");
			return failed;
		}
		try
		{
			const bool is3D = image.is3D();
			std::unique_ptr<GL::ImageProgram>& program = m_programs[is3D ? 1 : 0];
			if (!program)
				program = GL::ImageProgram::fromSource(kSharpnessShader, GL::ImageProgram::genericSamplerDefine(is3D));

			// Texel (y, z) stands for one row, so an image 256 wide, 128 high and 40 deep needs a
			// target of 128 x 40. The fourth channel stays 0.
			GlImage rows(PixelType::Float, d.height, d.slices, 1, 4, GL_RGBA32F, nullptr);
			if (!rows.isValid())
				return failed;
			program->enable();
			program->setArgument("inputImage", image);
			// With depth 1 both z neighbours clamp to the voxel itself, so z adds nothing to the
			// gradient, and the shader skips the z border test.
			program->setArgument("size", Eigen::Vector3i(d.width, d.height, is3D ? d.slices : 1));
			// The limits below are passed even when this is 0; the shader then never tests them.
			program->setArgument("thresholds", m_thresholds ? 1 : 0);
			program->setArgument("minIntensity", float(m_minIntensity));
			program->setArgument("maxIntensity", float(m_maxIntensity));
			program->setArgument("border", float(m_border));
			const bool drawn = program->compute(rows);
			program->unbindImages();
			program->disable();
			TypedImage<float> sums(ImageDescriptor(PixelType::Float, d.height, d.slices, 1, 4));
			if (!drawn || !rows.download(sums))
				return failed;

			double gradient = 0.0, intensity = 0.0, count = 0.0;
			const size_t n = size_t(d.height) * size_t(d.slices);
			for (size_t i = 0; i < n; ++i)
			{
				// The stride of 4 follows the texel layout: squared gradient, intensity, voxel
				// count, unused.
				gradient += double(sums.pointer()[i * 4 + 0]);
				intensity += double(sums.pointer()[i * 4 + 1]);
				count += double(sums.pointer()[i * 4 + 2]);
			}
			// Raised before the zero check, so a measure that ends as 0 counts too, while a failed
			// draw or download does not.
			++g_computations;
			// Keeps both divisions below away from a zero divisor.
			if (count <= 0.0 || intensity == 0.0)
				return 0.0;
			const double mean = intensity / count;
			// Sums of 8 and 20 over 4 voxels give a mean of 5 and 2 / 25 = 0.08. Doubling the
			// intensities multiplies both parts by 4 and leaves 0.08.
			return (gradient / count) / (mean * mean);
		}
		catch (const std::exception& e)
		{
			LOG_ERROR(kGlImageMetricCategory, "The image metric failed: " << e.what());
			return failed;
		}
	}
}
