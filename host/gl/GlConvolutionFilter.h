#pragma once

#include <memory>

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
	class GlConvolutionFilter
	{
	public:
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

	private:
		const GlImage* m_kernel = nullptr;
		GL::Framebuffer* m_framebuffer = nullptr;
		std::unique_ptr<GL::ProgramCache> m_programs2D;
		std::unique_ptr<GL::ProgramCache> m_programs3D;
	};
}
