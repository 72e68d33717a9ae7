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
	class Framebuffer;
	class ProgramCache;
}

namespace Ostrelan
{
	/// Separable convolution of every slice of an image on the GPU: the rows with the kernel, then the
	/// columns with the same kernel,
	///   out(x, y) = sum over j, k of kernel[j] * kernel[k] * in(x - k + d, y - j + d),  d = (N - 1) / 2,
	/// with samples beyond the image's edges taking the value of the nearest edge pixel (so a smoothing
	/// kernel keeps a constant image constant up to the edges). The sums are taken over original values
	/// (the value mappings of in and out are applied), per channel, in float.
	///
	/// Mask rule: when in carries a mask with a GPU form, only pixels whose mask value is exactly 1 receive
	/// the filtered value; every other pixel receives in's own value. Without a mask every pixel is filtered.
	/// The convolution itself reads every pixel, masked or not.
	///
	/// All GPU work needs a current context on the calling thread.
	class GlSeparableConvolutionFilter
	{
	public:
		/// Renders through the given framebuffer (null: its own).
		explicit GlSeparableConvolutionFilter(GL::Framebuffer* framebuffer = nullptr);
		virtual ~GlSeparableConvolutionFilter();
		GlSeparableConvolutionFilter(const GlSeparableConvolutionFilter&) = delete;
		GlSeparableConvolutionFilter& operator=(const GlSeparableConvolutionFilter&) = delete;

		/// Uses the taps along both axes; false (and no kernel) for an empty list.
		bool setKernel(const std::vector<float>& taps);
		const std::vector<float>& kernel() const { return m_taps; }

		/// Filters in into out (same width, height and slices, different images) and flags out's GPU copy as
		/// the newer one. False, with out untouched, without a kernel, a context or GPU copies, for mismatched
		/// sizes or when in and out are the same image.
		bool compute(const SharedImage& in, SharedImage& out);

	private:
		std::vector<float> m_taps;
		std::unique_ptr<GlImage> m_kernelImage;
		GL::Framebuffer* m_framebuffer = nullptr;
		std::unique_ptr<GL::ProgramCache> m_programs2D;
		std::unique_ptr<GL::ProgramCache> m_programs3D;
	};
}
