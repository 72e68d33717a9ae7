/*
 * Computes normalised Gaussian taps and hands them to the base class as its kernel.
 */
#include "host/gl/GlSmoothingFilter.h"

#include <cmath>

namespace Ostrelan
{
	GlSmoothingFilter::GlSmoothingFilter(GL::Framebuffer* framebuffer)
		: GlSeparableConvolutionFilter(framebuffer)
	{
		setKernelSize(3, -1.0);
	}

	bool GlSmoothingFilter::setKernelSize(int size, double sigma)
	{
		if (size < 1)
			return false;
		if (size % 2 == 0)
			++size;
		const int half = (size - 1) / 2;
		// Written as a negation so that NaN is derived too.
		if (!(sigma > 0.0))
			sigma = 0.3 * (half - 1) + 0.8;
		std::vector<float> taps(size_t(size), 0.f);
		double sum = 0.0;
		for (int k = -half; k <= half; ++k)
			sum += std::exp(-double(k * k) / (2.0 * sigma * sigma));
		// Size 3 derives sigma 0.8 and gives taps of about 0.239, 0.522 and 0.239.
		for (int k = -half; k <= half; ++k)
			taps[size_t(k + half)] = float(std::exp(-double(k * k) / (2.0 * sigma * sigma)) / sum);
		m_sigma = sigma;
		return setKernel(taps);
	}
}
