#pragma once

#include <memory>
#include <vector>

namespace Ostrelan
{
	class GlImage;
	class SharedImage;
}

namespace Ostrelan::GL
{
	class AbstractInclude;
	class Framebuffer;
	class ProgramCache;
}

namespace Ostrelan
{
	/// Convolution of every image row with a one-row kernel on the GPU:
	///   out(x, y) = sum over k of kernel[k] * in(x - k + d, y),  d = (N - 1) / 2 (integer division),
	/// so that an impulse at x0 gives the kernel centred on x0. Samples beyond the row's ends count as 0.
	/// The sum is taken over original values (the value mappings of in and out are applied), per channel,
	/// slice by slice for 3-D images.
	///
	/// Expression hooks. An input expression replaces the reading of `in`; an update expression combines the
	/// filtered value with what `out` holds. Both are includes (GL::AbstractInclude, as the GPU image
	/// expressions are) and must provide, in original values:
	/// - input, included under "exprIn":  vec4 exprIn_value(vec3 texCoord)
	///   (the value at texture coordinates of the frame; the filter asks for the centres of the row's pixels);
	/// - update, included under "exprOut": vec4 exprOut_update(vec4 filtered, vec3 texCoord)
	///   (the value to store at the pixel).
	/// All GPU work needs a current context on the calling thread; without one compute() returns false.
	///
	/// Two ways to the same sums: the direct sum above, one fragment per output pixel, and a product of
	/// spectra in a compute shader (each row and the kernel zero-padded to a power-of-two length M >= width
	/// + N - 1 - d, so that no sum wraps around; two rows per complex transform; the kernel's spectrum is
	/// computed once per kernel and row length, in double precision, and kept until the kernel changes).
	/// The spectral form agrees with the direct one to float rounding (about 1e-6 of the row's largest
	/// value) and costs O(M log M) per row instead of O(width * N); it needs a float or half-float output
	/// of 1, 2 or 4 channels and a transform that fits the shader's shared memory, else the direct form runs.
	class GlConvolutionFilter
	{
	public:
		enum class Method
		{
			/// The spectral form from fourierFromTaps() taps on, where it applies; the direct form otherwise.
			Automatic,
			Direct,
			/// The spectral form wherever it applies (the direct form otherwise).
			Fourier
		};

		/// The kernel length from which Automatic takes the spectral form (32): measured on a CPU-only
		/// OpenGL (llvmpipe) with rows of 256 and 1024 pixels, where the two cost the same at 20 to 33 taps.
		static int fourierFromTaps();

		/// Renders through the given framebuffer (null: its own). The flag is accepted for the callers'
		/// sake and changes nothing.
		explicit GlConvolutionFilter(GL::Framebuffer* framebuffer = nullptr, bool flag = true);
		~GlConvolutionFilter();
		GlConvolutionFilter(const GlConvolutionFilter&) = delete;
		GlConvolutionFilter& operator=(const GlConvolutionFilter&) = delete;

		/// Uses the kernel (borrowed; it must outlive its use): an N x 1 single-channel float or half-float
		/// GPU image. False (and no kernel) otherwise.
		bool setKernel(const GlImage& kernel);
		bool hasKernel() const { return m_kernel != nullptr; }

		/// Filters in into out (same width, height and slices, different images) and flags out's GPU copy
		/// as the newer one. False, with out untouched, without a kernel, a context, GPU copies, for
		/// mismatched sizes or when in and out are the same image. The flag is accepted and changes nothing.
		bool compute(const SharedImage& in, SharedImage& out, const GL::AbstractInclude* input = nullptr,
			const GL::AbstractInclude* update = nullptr, bool flag = false);

		void setMethod(Method method) { m_method = method; }
		Method method() const { return m_method; }
		/// Whether the last successful compute() took the spectral form.
		bool lastUsedFourier() const { return m_lastFourier; }

	private:
		bool computeDirect(const GlImage& src, GlImage& dst, const GL::AbstractInclude* input, const GL::AbstractInclude* update);
		/// False when the spectral form does not apply (nothing done); throws on GL failures.
		bool computeFourier(const GlImage& src, GlImage& dst, const GL::AbstractInclude* input, const GL::AbstractInclude* update);
		/// The kernel's spectrum for transforms of length m (row 0, in the order the shader's forward
		/// transform leaves its output, scaled by 1 / m) and the transform's twiddle factors (row 1).
		const GlImage* spectrum(int m);

		const GlImage* m_kernel = nullptr;
		Method m_method = Method::Automatic;
		bool m_lastFourier = false;
		std::vector<double> m_taps;
		std::unique_ptr<GlImage> m_spectrum;
		std::unique_ptr<GL::ProgramCache> m_fourierPrograms;
		GL::Framebuffer* m_framebuffer = nullptr;
		std::unique_ptr<GL::ProgramCache> m_programs2D;
		std::unique_ptr<GL::ProgramCache> m_programs3D;
	};
}
