#pragma once

#include "host/gl/GlFilter.h"

#include <memory>

namespace Ostrelan::GL
{
	class ImageProgram;
}

namespace Ostrelan
{
	/// Gaussian smoothing, the host filter set's kind 1.
	///
	/// The kernel along each axis reaches h pixels to either side (radius ceil(h), h being the half kernel
	/// size) with the standard deviation h / 3, so it is cut at 3 standard deviations; the weights are
	/// normalised to sum 1. In metric
	/// mode h is in millimetres and becomes h / spacing pixels per axis; otherwise it is in pixels. Every
	/// axis of more than one pixel is filtered in turn (x, y, then z), outside pixels reading the nearest
	/// border pixel, so a constant image stays constant. Intermediate results are float.
	///
	/// GPU only: both images need a GPU form (the output may be the input) and the context must be current;
	/// otherwise the filter declines. Integer images are smoothed in normalised units.
	class GlGaussianFilter : public GlFilter
	{
	public:
		GlGaussianFilter();
		~GlGaussianFilter() override;

		/// h; values that are not finite or below 0 count as 0 (no smoothing).
		void setHalfKernelSize(double size) { m_halfKernelSize = size; }
		double halfKernelSize() const { return m_halfKernelSize; }
		/// Whether h is in millimetres (true) or pixels (false, the default).
		void setMetricMode(bool metric) { m_metricMode = metric; }
		bool metricMode() const { return m_metricMode; }

		bool filter(SharedImage& in, SharedImage& out) override;

	private:
		double m_halfKernelSize = 1.0;
		bool m_metricMode = false;
		std::unique_ptr<GL::ImageProgram> m_programs[2];
	};
}
