#pragma once

#include "host/gl/GlSeparableConvolutionFilter.h"

namespace Ostrelan
{
	/// Gaussian smoothing on the GPU: a separable convolution with a normalised Gaussian kernel (see
	/// GlSeparableConvolutionFilter for the edge and mask rules).
	class GlSmoothingFilter : public GlSeparableConvolutionFilter
	{
	public:
		/// Starts with kernel size 3 and the derived standard deviation.
		explicit GlSmoothingFilter(GL::Framebuffer* framebuffer = nullptr);

		/// The kernel has size taps (at least 1; an even size is made odd by adding one, so that the kernel
		/// is centred), weights exp(-k² / (2 sigma²)) for k = -(size - 1) / 2 … (size - 1) / 2, normalised to
		/// sum 1. sigma is the standard deviation in pixels; a value of 0 or below derives it from the size
		/// as 0.3 · ((size - 1) / 2 - 1) + 0.8, which puts the kernel's ends at about three standard
		/// deviations. A size below 1 is refused (false, kernel unchanged).
		bool setKernelSize(int size, double sigma);
		int kernelSize() const { return int(kernel().size()); }
		double sigma() const { return m_sigma; }

	private:
		double m_sigma = 0.0;
	};
}
