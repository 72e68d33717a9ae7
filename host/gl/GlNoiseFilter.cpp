/*
 * Replaces each pixel by a Poisson draw around its own value. filter() checks the layouts, takes
 * one seed and tries the shader pass; if that is not possible or fails, the CPU loop runs with the
 * same seed. Both paths divide by the intensity scale, draw a count and multiply back, but they
 * use different random generators, so equal seeds give different noise on each. The run counters
 * are shared by all filters and go up only after a path succeeds.
 */
#include "host/gl/GlNoiseFilter.h"

#include "host/core/Log.h"
#include "host/gl/ImageProgram.h"
#include "host/gl/ProgramCache.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/GlUtils.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <type_traits>

namespace Ostrelan
{
	namespace
	{
		std::atomic<int> g_gpuRuns{0};
		std::atomic<int> g_cpuRuns{0};

		/// Means from which on the GPU draws from the normal approximation.
		constexpr double kExactLimit = 64.0;

		// Below the limit, uniforms are multiplied until the product falls to exp(-mean). For mean
		// 1 the limit is 0.368, and draws 0.7, 0.6, 0.5 give products 0.7, 0.42, 0.21, so the
		// count is 2. Each pixel starts from a state hashed from its linear index, and its four
		// channels continue that one sequence. Values are mapped from normalised to stored units
		// before the draw and back after it.
		const char* const kNoiseShader = R"(
in vec3 texCoord;
flat in int sliceIndex;
out vec4 fragColor;
uniform GenericSampler texIn;
uniform ivec3 size;
uniform uvec2 seed;
// stored = normalised * typeMap.x + typeMap.y
uniform vec2 typeMap;
uniform float intensityScale;
uniform float exactLimit;

uint state;

uint pcgHash(uint v)
{
	uint s = v * 747796405u + 2891336453u;
	uint w = ((s >> ((s >> 28u) + 4u)) ^ s) * 277803737u;
	return (w >> 22u) ^ w;
}

// Uniform in (0, 1): 24 random bits, never exactly 0.
float nextUniform()
{
	state = pcgHash(state);
	return (float(state >> 8u) + 0.5) * (1.0 / 16777216.0);
}

float poisson(float mean)
{
	if (!(mean > 0.0) || isinf(mean))
		return 0.0;
	if (mean < exactLimit)
	{
		float limit = exp(-mean);
		float p = nextUniform();
		float k = 0.0;
		while (p > limit)
		{
			p *= nextUniform();
			k += 1.0;
		}
		return k;
	}
	float u1 = nextUniform();
	float u2 = nextUniform();
	float z = sqrt(-2.0 * log(u1)) * cos(6.28318530718 * u2);
	return max(floor(mean + sqrt(mean) * z + 0.5), 0.0);
}

void main()
{
	ivec3 p = ivec3(ivec2(gl_FragCoord.xy), sliceIndex);
	uint index = uint(p.x + size.x * (p.y + size.y * p.z));
	state = pcgHash(index ^ pcgHash(seed.x)) ^ pcgHash(seed.y + index * 2654435761u);
#ifdef SAMPLER_3D
	vec4 n = texelFetch(texIn, p, 0);
#else
	vec4 n = texelFetch(texIn, p.xy, 0);
#endif
	vec4 stored = n * typeMap.x + typeMap.y;
	vec4 noisy;
	for (int c = 0; c < 4; ++c)
		noisy[c] = intensityScale * poisson(stored[c] / intensityScale);
	fragColor = (noisy - typeMap.y) / typeMap.x;
}
)";

		// Converting an out-of-range double to an integer is undefined in C++, so the limits are
		// tested before the cast. For an 8-bit unsigned type, 300.2 becomes 255; floating-point
		// types are not clamped.
		template <typename T>
		T storeSaturated(double v)
		{
			if constexpr (std::is_floating_point_v<T>)
				return static_cast<T>(v);
			else
			{
				// Only NaN differs from itself; it would pass both limit tests below.
				if (!(v == v))
					return T(0);
				const double r = std::round(v);
				if (r <= double(std::numeric_limits<T>::lowest()))
					return std::numeric_limits<T>::lowest();
				if (r >= double(std::numeric_limits<T>::max()))
					return std::numeric_limits<T>::max();
				return static_cast<T>(r);
			}
		}

		// Compares only what the pixel loops depend on; other descriptor fields, such as spacing,
		// may differ.
		bool sameLayout(const ImageDescriptor& a, const ImageDescriptor& b)
		{
			return a.pixelType == b.pixelType && a.width == b.width && a.height == b.height && a.slices == b.slices &&
				   a.channels == b.channels;
		}
	}

	GlNoiseFilter::GlNoiseFilter() = default;
	GlNoiseFilter::~GlNoiseFilter() = default;

	void GlNoiseFilter::setMode(int mode)
	{
		if (mode != Poisson)
		{
			LOG_ERROR("GlNoiseFilter", "Noise mode " << mode << " is not available; only Poisson noise (3) is.");
			return;
		}
		m_mode = mode;
	}

	void GlNoiseFilter::setIntensityScale(double scale)
	{
		// The scale is a divisor in both paths, so zero must never be stored.
		if (!std::isfinite(scale) || scale <= 0.0)
		{
			LOG_ERROR("GlNoiseFilter", "The intensity scale must be finite and positive, not " << scale << ".");
			return;
		}
		m_intensityScale = scale;
	}

	GlNoiseFilter::PathCounts GlNoiseFilter::pathCounts() { return {g_gpuRuns.load(), g_cpuRuns.load()}; }

	bool GlNoiseFilter::filter(SharedImage& in, SharedImage& out)
	{
		if (!sameLayout(in.descriptor(), out.descriptor()))
		{
			LOG_ERROR("GlNoiseFilter", "Input and output images differ in type, size or channels.");
			return false;
		}
		// Drawn before the path is chosen, so each call that passes the layout check advances the
		// sequence by one step, even when the GPU attempt falls back to the CPU.
		const uint64_t seed = m_random();
		const bool gpu = GL::hasCurrentContext() && GlImage::hasGpuForm(in.descriptor().pixelType) &&
						 in.hasGl() && (out.hasGl() || &in == &out);
		if (gpu && filterGl(in, out, seed))
		{
			++g_gpuRuns;
			return true;
		}
		if (!filterCpu(in, out, seed))
			return false;
		++g_cpuRuns;
		return true;
	}

	bool GlNoiseFilter::filterGl(SharedImage& in, SharedImage& out, uint64_t seed)
	{
		GlImage* src = in.gl();
		if (!src || !src->isValid())
			return false;
		// A pass never reads the texture it draws into.
		std::unique_ptr<GlImage> copy;
		if (&in == &out)
		{
			copy = src->clone();
			if (!copy)
				return false;
			src = copy.get();
		}
		GlImage* dst = out.gl();
		if (!dst || !dst->isValid())
			return false;

		const bool is3D = src->is3D();
		// The sampler type is fixed when the shader is compiled, so 2-D and 3-D sources keep
		// separate programs.
		auto& cache = is3D ? m_programs3D : m_programs2D;
		try
		{
			if (!cache)
				cache = std::make_unique<GL::ProgramCache>(
					GL::ImageProgram::fromSource(kNoiseShader, GL::ImageProgram::genericSamplerDefine(is3D)));
			auto* program = static_cast<GL::ImageProgram*>(cache->getProgram(std::vector<const GL::MultiAbstractInclude*>{}, ""));
			double typeShift = 0.0, typeScale = 1.0;
			GlUtils::typeNormalization(src->descriptor(), typeShift, typeScale);
			program->enable();
			program->setArgument("texIn", *src);
			program->setArgument("size", Eigen::Vector3i(src->width(), src->height(), src->slices()));
			// Masking to 31 bits keeps both halves non-negative as int; bits 31 and 63 of the seed
			// go unused.
			program->setArgument("seed", Eigen::Vector2i(int(seed & 0x7FFFFFFFu), int((seed >> 32) & 0x7FFFFFFFu)));
			// The shader expects the scale first, the reverse of the order in which
			// typeNormalization returns them.
			program->setArgument("typeMap", Eigen::Vector2d(typeScale, typeShift));
			program->setArgument("intensityScale", m_intensityScale);
			// At this limit exp(-mean) is still about 1.6e-28, well inside float range, so the
			// product loop can end.
			program->setArgument("exactLimit", kExactLimit);
			const bool ok = program->compute(*dst);
			program->unbindImages(true);
			program->disable();
			// Tested only after unbinding and disabling, so a failed pass cleans up as well.
			if (!ok)
				return false;
		}
		catch (const std::exception& e)
		{
			LOG_ERROR("GlNoiseFilter", "The noise program could not run: " << e.what());
			return false;
		}
		out.setDirtyGl();
		return true;
	}

	bool GlNoiseFilter::filterCpu(SharedImage& in, SharedImage& out, uint64_t seed)
	{
		MemImage* src = in.mem();
		// Working in place is fine here: each element is read once, just before it is overwritten.
		MemImage* dst = &in == &out ? src : out.mem();
		if (!src || !dst)
		{
			LOG_ERROR("GlNoiseFilter", "The image has no CPU copy to add noise to.");
			return false;
		}
		const double s = m_intensityScale;
		const ImageDescriptor& d = src->descriptor();
		// Rows of all slices form one range, widened before multiplying so that large volumes do
		// not overflow int.
		const long long rows = (long long)d.height * d.slices;
		const size_t rowLength = size_t(d.width) * size_t(d.channels);
		const bool ok = dispatchPixelType(d.pixelType, [&](auto tag) {
			using T = decltype(tag);
			const T* a = static_cast<const TypedImage<T>*>(src)->pointer();
			T* b = static_cast<TypedImage<T>*>(dst)->pointer();
#pragma omp parallel for schedule(static)
			for (long long r = 0; r < rows; ++r)
			{
				// One engine per row, seeded from the draw's seed and the row, so the result does not
				// depend on the number of threads.
				std::mt19937_64 engine(seed ^ (uint64_t(r) * 0x9E3779B97F4A7C15ull));
				for (size_t i = size_t(r) * rowLength; i < size_t(r + 1) * rowLength; ++i)
				{
					const double mean = double(a[i]) / s;
					double k = 0.0;
					// std::poisson_distribution requires a positive mean; zero, negative, NaN and
					// infinite means keep the count 0.
					if (mean > 0.0 && std::isfinite(mean))
						k = double(std::poisson_distribution<long long>(mean)(engine));
					// With scale 2, a stored 10 has mean 5; a draw of 6 stores 12.
					b[i] = storeSaturated<T>(s * k);
				}
			}
		});
		if (ok)
			out.setDirtyMem();
		return ok;
	}
}
