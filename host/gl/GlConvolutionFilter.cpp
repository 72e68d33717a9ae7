/*
 * Convolves the rows of an image with a one-row kernel, either by a fragment pass that sums taps
 * or by a compute pass that multiplies spectra. `setKernel` has to succeed first; `compute` then
 * checks the images, chooses a form by method and kernel width, and falls back to the direct form
 * when the spectral one cannot run. Both forms use the same value maps and the same optional input
 * and update expressions. Programs are cached by form, and the kernel's spectrum is kept until the
 * kernel or the transform length changes.
 */
#include "host/gl/GlConvolutionFilter.h"

#include "host/gl/AbstractInclude.h"
#include "host/gl/Framebuffer.h"
#include "host/gl/GlFilterImages.h"
#include "host/gl/ImageProgram.h"
#include "host/gl/MultiAbstractInclude.h"
#include "host/gl/ProgramCache.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/GlInfo.h"

#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>
#include <string>

namespace Ostrelan
{
	namespace
	{
		// First part of the direct form's fragment source. With an input expression the value
		// comes from that expression at the pixel centre and `inMap` is not applied; otherwise the
		// texel is fetched by index, without filtering, and mapped to its original value. For a
		// width of 4, columns -1 and 4 read as zero.
		const char* const kConvolutionShaderHead = R"(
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

// Rows are convolved with zeros beyond their ends.
vec4 tapInput(ivec2 q)
{
	return q.x < 0 || q.x >= size.x ? vec4(0.0) : inputAt(q.x, q.y);
}
)";

		// The step (1, 0) makes the taps run along the row. The update expression sees the sum in
		// original values, before `outMap` turns it into the stored form.
		const char* const kConvolutionShaderMain = R"(
void main()
{
	ivec2 p = ivec2(gl_FragCoord.xy);
	vec4 sum = kernelSum(p, ivec2(1, 0));
#ifdef INCLUDE_exprOut
	sum = exprOut_update(sum, texCoord);
#endif
	fragColor = sum * outMap.x + outMap.y;
}
)";

		// Rows convolved as products of spectra. Two rows (row0 and row0 + 1 of one slice) make the real
		// and imaginary parts of one complex signal per channel: the kernel is real, so the transform's
		// real and imaginary parts carry the two rows' convolutions apart. Forward transform by decimation
		// in frequency (natural order in, bit-reversed order out), product with the kernel's spectrum stored
		// in that bit-reversed order (and scaled by 1 / FFT_SIZE), inverse transform by decimation in time
		// (bit-reversed in, natural out): no permutation pass. Row x of the signal holds input pixel x for
		// x < width and 0 above, so with FFT_SIZE >= width + N - 1 - d nothing wraps around.
		const char* const kFourierShader = R"(
#ifndef FFT_SIZE
#define FFT_SIZE 2
#endif
#ifndef CHANNELS
#define CHANNELS 1
#endif
#ifndef THREADS
#define THREADS 1
#endif
#ifndef OUT_FORMAT
#define OUT_FORMAT r32f
#endif
#ifndef GenericSampler
#define GenericSampler sampler2D
#endif
layout(local_size_x = THREADS) in;
uniform GenericSampler texIn;
// row 0: the kernel's spectrum in bit-reversed order, scaled; row 1: exp(-2 pi i k / FFT_SIZE), k < FFT_SIZE / 2
uniform sampler2D texSpectrum;
uniform ivec3 size;
uniform vec2 inMap;
uniform vec2 outMap;
#ifdef SAMPLER_3D
layout(OUT_FORMAT, binding = 0) uniform writeonly image3D imgOut;
#else
layout(OUT_FORMAT, binding = 0) uniform writeonly image2D imgOut;
#endif

shared vec2 data[CHANNELS * FFT_SIZE];
shared vec2 twiddles[FFT_SIZE / 2];

// The stage of span 1 (adjacent pairs, twiddle factor 1): the last stage of the forward transform and the
// first of the inverse when the number of stages is odd. The caller places the barrier after it.
void spanOneStage(int t)
{
	for (int f = t; f < FFT_SIZE / 2; f += THREADS)
		for (int c = 0; c < CHANNELS; ++c)
		{
			int o = c * FFT_SIZE + 2 * f;
			vec2 a = data[o];
			vec2 b = data[o + 1];
			data[o] = a + b;
			data[o + 1] = a - b;
		}
}

vec4 inputAt(int x, int y, int slice, float z)
{
#ifdef INCLUDE_exprIn
	return exprIn_value(vec3((float(x) + 0.5) / float(size.x), (float(y) + 0.5) / float(size.y), z));
#else
#ifdef SAMPLER_3D
	vec4 n = texelFetch(texIn, ivec3(x, y, slice), 0);
#else
	vec4 n = texelFetch(texIn, ivec2(x, y), 0);
#endif
	return n * inMap.x + inMap.y;
#endif
}

void store(int x, int y, int slice, float z, vec4 sum)
{
#ifdef INCLUDE_exprOut
	sum = exprOut_update(sum, vec3((float(x) + 0.5) / float(size.x), (float(y) + 0.5) / float(size.y), z));
#endif
	vec4 v = sum * outMap.x + outMap.y;
#ifdef SAMPLER_3D
	imageStore(imgOut, ivec3(x, y, slice), v);
#else
	imageStore(imgOut, ivec2(x, y), v);
#endif
}

vec2 cmul(vec2 a, vec2 b)
{
	return vec2(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x);
}

void main()
{
	int row0 = int(gl_WorkGroupID.x) * 2;
	int slice = int(gl_WorkGroupID.y);
	float z = (float(slice) + 0.5) / float(size.z);
	int t = int(gl_LocalInvocationID.x);
	bool second = row0 + 1 < size.y;
	for (int k = t; k < FFT_SIZE / 2; k += THREADS)
		twiddles[k] = texelFetch(texSpectrum, ivec2(k, 1), 0).xy;
	for (int x = t; x < FFT_SIZE; x += THREADS)
	{
		vec4 a = vec4(0.0);
		vec4 b = vec4(0.0);
		if (x < size.x)
		{
			a = inputAt(x, row0, slice, z);
			if (second)
				b = inputAt(x, row0 + 1, slice, z);
		}
		for (int c = 0; c < CHANNELS; ++c)
			data[c * FFT_SIZE + x] = vec2(a[c], b[c]);
	}
	barrier();
	// Two radix-2 stages at a time (spans 2s and s over blocks of 4s): the same arithmetic as one stage
	// after the other, with half the shared-memory traffic and half the barriers.
	int s = FFT_SIZE / 4;
	for (; s >= 1; s /= 4)
	{
		int stepA = FFT_SIZE / (4 * s);
		int stepB = FFT_SIZE / (2 * s);
		for (int f = t; f < FFT_SIZE / 4; f += THREADS)
		{
			int j = f & (s - 1);
			int i = 4 * (f - j) + j;
			vec2 wa0 = twiddles[j * stepA];
			vec2 wa1 = twiddles[(j + s) * stepA];
			vec2 wb = twiddles[j * stepB];
			for (int c = 0; c < CHANNELS; ++c)
			{
				int o = c * FFT_SIZE + i;
				vec2 a0 = data[o];
				vec2 a1 = data[o + s];
				vec2 a2 = data[o + 2 * s];
				vec2 a3 = data[o + 3 * s];
				vec2 b0 = a0 + a2;
				vec2 b2 = cmul(a0 - a2, wa0);
				vec2 b1 = a1 + a3;
				vec2 b3 = cmul(a1 - a3, wa1);
				data[o] = b0 + b1;
				data[o + s] = cmul(b0 - b1, wb);
				data[o + 2 * s] = b2 + b3;
				data[o + 3 * s] = cmul(b2 - b3, wb);
			}
		}
		barrier();
	}
	// An odd number of stages leaves the last one, of span 1 (its twiddle factor is 1).
	if (s == 0 && (FFT_SIZE & 0x55555555) == 0)
	{
		spanOneStage(t);
		barrier();
	}
	for (int p = t; p < FFT_SIZE; p += THREADS)
	{
		vec2 h = texelFetch(texSpectrum, ivec2(p, 0), 0).xy;
		for (int c = 0; c < CHANNELS; ++c)
			data[c * FFT_SIZE + p] = cmul(data[c * FFT_SIZE + p], h);
	}
	barrier();
	// The inverse in the mirrored order: an odd number of stages starts with the one of span 1, then two
	// stages at a time (spans s and 2s over blocks of 4s), with the conjugate twiddle factors.
	s = 1;
	if ((FFT_SIZE & 0x55555555) == 0)
	{
		spanOneStage(t);
		barrier();
		s = 2;
	}
	for (; s < FFT_SIZE; s *= 4)
	{
		int stepA = FFT_SIZE / (2 * s);
		int stepB = FFT_SIZE / (4 * s);
		for (int f = t; f < FFT_SIZE / 4; f += THREADS)
		{
			int j = f & (s - 1);
			int i = 4 * (f - j) + j;
			vec2 wa = twiddles[j * stepA] * vec2(1.0, -1.0);
			vec2 wb0 = twiddles[j * stepB] * vec2(1.0, -1.0);
			vec2 wb1 = twiddles[(j + s) * stepB] * vec2(1.0, -1.0);
			for (int c = 0; c < CHANNELS; ++c)
			{
				int o = c * FFT_SIZE + i;
				vec2 a0 = data[o];
				vec2 a1 = cmul(data[o + s], wa);
				vec2 a2 = data[o + 2 * s];
				vec2 a3 = cmul(data[o + 3 * s], wa);
				vec2 b0 = a0 + a1;
				vec2 b1 = a0 - a1;
				vec2 b2 = cmul(a2 + a3, wb0);
				vec2 b3 = cmul(a2 - a3, wb1);
				data[o] = b0 + b2;
				data[o + 2 * s] = b0 - b2;
				data[o + s] = b1 + b3;
				data[o + 3 * s] = b1 - b3;
			}
		}
		barrier();
	}
	for (int x = t; x < size.x; x += THREADS)
	{
		vec4 a = vec4(0.0);
		vec4 b = vec4(0.0);
		for (int c = 0; c < CHANNELS; ++c)
		{
			a[c] = data[c * FFT_SIZE + x].x;
			b[c] = data[c * FFT_SIZE + x].y;
		}
		store(x, row0, slice, z, a);
		if (second)
			store(x, row0 + 1, slice, z, b);
	}
}
)";

		// Mirrors the lowest `bits` bits: with 3 bits, 1 (001) becomes 4 (100) and 6 (110) becomes
		// 3 (011). `spectrum` uses it to put each frequency where the shader's forward transform
		// leaves it.
		int bitReversed(int value, int bits)
		{
			int r = 0;
			for (int b = 0; b < bits; ++b)
				r |= ((value >> b) & 1) << (bits - 1 - b);
			return r;
		}

		/// The image-format qualifier for storing into a texture of the internal format; null when the
		/// spectral form does not write that format.
		const char* imageFormat(unsigned internalFormat)
		{
			// The name becomes `OUT_FORMAT` in the shader and has to agree with the format that
			// `computeFourier` binds. A null result sends `compute` to the direct form.
			switch (internalFormat)
			{
			case GL_R32F: return "r32f";
			case GL_RG32F: return "rg32f";
			case GL_RGBA32F: return "rgba32f";
			case GL_R16F: return "r16f";
			case GL_RG16F: return "rg16f";
			case GL_RGBA16F: return "rgba16f";
			default: return nullptr;
			}
		}
	}

	// bench/GlConvolutionFilterBench.cpp on llvmpipe (8 cores, loaded): 32 frames of 65536 pixels took about
	// 280 ms of CPU time in the spectral form whatever the kernel up to 257 taps, against 200 ms (17 taps),
	// 360 ms (33) and 690 ms (65) in the direct form, for rows of 256 and of 1024 pixels alike.
	int GlConvolutionFilter::fourierFromTaps() { return 32; }

	GlConvolutionFilter::GlConvolutionFilter(GL::Framebuffer* framebuffer, bool)
		: m_framebuffer(framebuffer)
	{
	}

	GlConvolutionFilter::~GlConvolutionFilter() = default;

	// Keeps the address of the kernel, not a copy, so the image has to outlive its use here. The
	// old kernel, taps and spectrum are dropped before the checks, so after a refused kernel
	// `compute` returns false. When the texels of the same image change, the kernel must be set
	// again, because the spectral form works from cached taps.
	bool GlConvolutionFilter::setKernel(const GlImage& kernel)
	{
		m_kernel = nullptr;
		m_taps.clear();
		m_spectrum.reset();
		// Only float kernels pass, since neither form is given a value map for the kernel.
		if (!kernel.isValid() || kernel.height() != 1 || kernel.slices() != 1 || kernel.channels() != 1 ||
			kernel.width() < 1 || (kernel.type() != PixelType::Float && kernel.type() != PixelType::HFloat))
			return false;
		m_kernel = &kernel;
		return true;
	}

	bool GlConvolutionFilter::compute(const SharedImage& in, SharedImage& out, const GL::AbstractInclude* input,
		const GL::AbstractInclude* update, bool)
	{
		// Input and output must differ because each output pixel reads neighbours in its row,
		// which an in-place pass would be overwriting.
		if (!m_kernel || !GL::hasCurrentContext() || &in == &out)
			return false;
		if (in.dimensions() != out.dimensions())
			return false;
		GlImage* src = in.gl();
		GlImage* dst = out.gl();
		if (!src || !dst || src == dst || !src->isValid() || !dst->isValid())
			return false;

		// Tells which form wrote the output and ends true only when the spectral form succeeded. A
		// call refused above leaves the earlier value standing.
		m_lastFourier = false;
		// In automatic mode a kernel of 31 taps takes the direct form and one of 32 tries the
		// spectral form.
		const bool fourier = m_method == Method::Fourier || (m_method == Method::Automatic && m_kernel->width() >= fourierFromTaps());
		if (fourier)
		{
			try
			{
				m_lastFourier = computeFourier(*src, *dst, input, update);
			}
			catch (const std::exception&)
			{
				// The direct form below gives the same sums.
				m_lastFourier = false;
			}
		}
		const bool ok = m_lastFourier || computeDirect(*src, *dst, input, update);
		if (ok)
			out.setDirtyGl();
		return ok;
	}

	bool GlConvolutionFilter::computeDirect(const GlImage& srcImage, GlImage& dstImage, const GL::AbstractInclude* input,
		const GL::AbstractInclude* update)
	{
		const GlImage* src = &srcImage;
		GlImage* dst = &dstImage;
		const bool is3D = src->is3D();
		// The sampler type is fixed when the source is prepared, so 2-D and 3-D inputs need a
		// cache each.
		auto& cache = is3D ? m_programs3D : m_programs2D;
		if (!cache)
		{
			// GLSL wants a function declared before its use, so the text with `kernelSum` stands
			// between the input functions and `main`.
			const std::string source = std::string(kConvolutionShaderHead) + GL::kernelSumShader() + kConvolutionShaderMain;
			cache = std::make_unique<GL::ProgramCache>(GL::ImageProgram::fromSource(source, GL::ImageProgram::genericSamplerDefine(is3D)));
		}
		// The two names have to match the `INCLUDE_exprIn`, `exprIn_value`, `INCLUDE_exprOut` and
		// `exprOut_update` used in the shader texts of both forms.
		const auto inInclude = input ? input->createMultiInclude("exprIn") : nullptr;
		const auto outInclude = update ? update->createMultiInclude("exprOut") : nullptr;
		// The cast relies on the cache handing out programs of the kind it was made from, an
		// `ImageProgram`.
		auto* program = static_cast<GL::ImageProgram*>(
			cache->getProgram(std::vector<const GL::MultiAbstractInclude*>{inInclude.get(), outInclude.get()}, ""));
		program->setFramebuffer(m_framebuffer);

		program->enable();
		program->setArgument("texIn", *src);
		program->setArgument("texKernel", *m_kernel);
		program->setArgument("kernelSize", m_kernel->width());
		program->setArgument("size", Eigen::Vector3i(src->width(), src->height(), src->slices()));
		program->setArgument("inMap", GL::readValueMap(*src));
		program->setArgument("outMap", GL::writeValueMap(*dst));
		if (inInclude)
			inInclude->setIncludeArguments(*program, "exprIn");
		if (outInclude)
			outInclude->setIncludeArguments(*program, "exprOut");
		// The result is held back so that the images are unbound and the program disabled after a
		// failed pass as well.
		const bool ok = program->compute(*dst);
		program->unbindImages(true);
		program->disable();
		return ok;
	}

	// Returns the two-row texture the shader reads as `texSpectrum` for transform length `m`,
	// which has to be a power of two. One length is kept at a time; a different `m` rebuilds the
	// texture from the cached taps without downloading the kernel again. Null means that the
	// download or the texture failed, and `compute` then uses the direct form.
	const GlImage* GlConvolutionFilter::spectrum(int m)
	{
		if (m_spectrum && m_spectrum->width() == m)
			return m_spectrum.get();
		m_spectrum.reset();
		if (m_taps.empty())
		{
			std::unique_ptr<MemImage> mem = MemImage::create(m_kernel->descriptor());
			if (!mem || !m_kernel->download(*mem))
				return nullptr;
			const auto* typed = dynamic_cast<TypedImage<float>*>(mem.get());
			if (!typed)
				return nullptr;
			// The kernel's original values, as the direct form reads them.
			for (int k = 0; k < m_kernel->width(); ++k)
				m_taps.push_back(double(typed->pointer()[k]));
		}
		const int n = int(m_taps.size());
		// The centre tap: 2 for five taps, 1 for four.
		const int d = (n - 1) / 2;
		int bits = 0;
		// Ends with the base-2 logarithm of `m`, so 8 gives 3 bits.
		while ((1 << bits) < m)
			++bits;
		constexpr double pi = std::numbers::pi;
		// Tap k sits at signal position k - d (modulo m): out(x) = sum_j h[j] in(x - j).
		std::vector<float> texels(size_t(m) * 2 * 2, 0.f);
		// A plain sum over the taps for each frequency, `m` times `n` steps in double precision;
		// it is affordable because the result is reused until the kernel or `m` changes.
		for (int q = 0; q < m; ++q)
		{
			std::complex<double> sum = 0.0;
			for (int k = 0; k < n; ++k)
			{
				if (m_taps[size_t(k)] == 0.0)
					continue;
				// The remainder in C++ keeps the sign of its left side, hence the second round:
				// with `d` = 2 and `m` = 8, tap 0 goes from -2 to position 6.
				const long j = ((long(k) - d) % m + m) % m;
				// Whole turns are removed while the product is still an integer, which keeps the
				// angle small and exact: for `m` = 8, `j` = 6 and `q` = 3, 18 becomes 2, a quarter
				// turn.
				const double angle = -2.0 * pi * double((j * long(q)) % m) / double(m);
				sum += m_taps[size_t(k)] * std::complex<double>(std::cos(angle), std::sin(angle));
			}
			// The shader's inverse transform does not divide by the length, so the factor is put
			// into the spectrum.
			sum /= double(m);
			// With `m` = 8, frequency 1 goes to column 4. The shader multiplies column by column,
			// so natural order here would pair the wrong frequencies.
			const int p = bitReversed(q, bits);
			texels[size_t(2 * p)] = float(sum.real());
			texels[size_t(2 * p + 1)] = float(sum.imag());
		}
		// Fills the second row, which begins at texel `m`. The shader's stages index fewer than
		// `m` / 2 factors, so the right half of this row stays zero.
		for (int k = 0; k < m / 2; ++k)
		{
			const double angle = -2.0 * pi * double(k) / double(m);
			texels[size_t(2 * (m + k))] = float(std::cos(angle));
			texels[size_t(2 * (m + k) + 1)] = float(std::sin(angle));
		}
		// Red holds the real part and green the imaginary part, which the shader fetches together
		// as `.xy`.
		m_spectrum = std::make_unique<GlImage>(PixelType::Float, m, 2, 1, 2, GL_RG32F, texels.data());
		if (!m_spectrum->isValid())
			m_spectrum.reset();
		return m_spectrum.get();
	}

	// Runs the spectral form and returns false, before anything is written to `dst`, when the
	// format, the channel count, the shared memory or the spectrum rules it out. One work group
	// carries two rows through the forward transform, the product and the inverse.
	bool GlConvolutionFilter::computeFourier(const GlImage& src, GlImage& dst, const GL::AbstractInclude* input,
		const GL::AbstractInclude* update)
	{
		const char* format = imageFormat(dst.internalFormat());
		const int channels = dst.channels();
		// Three channels are refused because GL has no three-channel image format for shader
		// stores; the upper limit of four matches the `vec4` the shader unpacks.
		if (!format || channels == 3 || channels < 1 || channels > 4)
			return false;
		const int width = src.width();
		const int n = m_kernel->width();
		const int d = (n - 1) / 2;
		// Finds the smallest power of two that keeps the row's end from wrapping into its start
		// and gives each tap its own position. A width of 256 with 33 taps needs 256 + 32 - 16 =
		// 272 and gets 512. A width of 1 with 9 taps needs only 5 by the first condition, but the
		// second raises `m` from 8 to 16.
		int m = 2;
		while (m < width + n - 1 - d || m < n)
			m *= 2;
		// Counts the shader's two shared arrays at 8 bytes per `vec2`: four channels at length 512
		// take (2048 + 256) * 8 = 18432 bytes.
		if ((size_t(channels) * size_t(m) + size_t(m) / 2) * 8 > size_t(GL::getInt(GL_MAX_COMPUTE_SHARED_MEMORY_SIZE)))
			return false;
		const GlImage* spectrumImage = spectrum(m);
		if (!spectrumImage)
			return false;

		const bool is3D = src.is3D();
		// One cache serves 2-D and 3-D here, because the sampler kind is passed with the defines
		// below instead of being fixed in the source.
		if (!m_fourierPrograms)
			m_fourierPrograms = std::make_unique<GL::ProgramCache>(GL::Program::fromComputeSource(kFourierShader));
		// Invocations per row pair: on llvmpipe 8 or 16 took 0.25-0.27 s of CPU for 32 frames of 256^2 with
		// 257 taps, 64 took 0.29-0.39 s, 256 took 0.43-0.49 s (bench/GlConvolutionFilterBench.cpp, load 16).
		const int threads = std::min(m / 2, 16);
		std::string defines = GL::ImageProgram::genericSamplerDefine(is3D);
		// These are defines, not uniforms, because the shared array sizes, the local size and the
		// image format must be known when the shader is compiled. At length 512 with 16 threads,
		// each invocation loads 32 positions of the row pair.
		defines += "\n#define FFT_SIZE " + std::to_string(m) + "\n#define CHANNELS " + std::to_string(channels) + "\n#define THREADS " +
			std::to_string(threads) + "\n#define OUT_FORMAT " + format + "\n";
		const auto inInclude = input ? input->createMultiInclude("exprIn") : nullptr;
		const auto outInclude = update ? update->createMultiInclude("exprOut") : nullptr;
		GL::Program* program =
			m_fourierPrograms->getProgram(std::vector<const GL::MultiAbstractInclude*>{inInclude.get(), outInclude.get()}, defines);

		program->enable();
		program->setArgument("texIn", src);
		program->setArgument("texSpectrum", *spectrumImage);
		program->setArgument("size", Eigen::Vector3i(src.width(), src.height(), src.slices()));
		program->setArgument("inMap", GL::readValueMap(src));
		program->setArgument("outMap", GL::writeValueMap(dst));
		if (inInclude)
			inInclude->setIncludeArguments(*program, "exprIn");
		if (outInclude)
			outInclude->setIncludeArguments(*program, "exprOut");
		// Unit 0 matches `binding = 0` in the shader. A 3-D output is bound with its layers, so
		// that the shader can address the slice as the third coordinate.
		glBindImageTexture(0, dst.id(), 0, is3D ? GL_TRUE : GL_FALSE, 0, GL_WRITE_ONLY, dst.internalFormat());
		// Earlier draws into the input, and an update reading the output, must be finished and visible.
		glMemoryBarrier(GL_ALL_BARRIER_BITS);
		// One group for each pair of rows and each slice, rounded up: 5 rows give 3 groups, and
		// the last finds no second row, leaves the imaginary part zero and stores one row.
		glDispatchCompute(GLuint((src.height() + 1) / 2), GLuint(src.slices()), 1);
		// Image stores are not ordered with later reads by themselves; without this barrier a
		// following draw or download could see old texels.
		glMemoryBarrier(GL_ALL_BARRIER_BITS);
		// Releases the image unit, so the output does not stay bound for writing after the call.
		glBindImageTexture(0, 0, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R32F);
		program->unbindImages(true);
		program->disable();
		return true;
	}
}
