#pragma once

#include "host/gl/GlFilter.h"

#include <memory>

namespace Ostrelan::GL
{
	class ImageProgram;
}

namespace Ostrelan
{
	/// Gradient magnitude, the host filter set's kind 10: per channel the length of the gradient from
	/// central differences, (v(p + e) − v(p − e)) / 2 along each axis of more than one pixel (one-sided at the
	/// border: the difference to the one neighbour inside). In metric mode the differences are per
	/// millimetre (divided by the spacing), otherwise per pixel. A constant image gives 0.
	///
	/// GPU only, like GlGaussianFilter; integer images give the magnitude in normalised units.
	class GlGradientFilter : public GlFilter
	{
	public:
		GlGradientFilter();
		~GlGradientFilter() override;

		void setMetricMode(bool metric) { m_metricMode = metric; }
		bool metricMode() const { return m_metricMode; }

		bool filter(SharedImage& in, SharedImage& out) override;

	private:
		bool m_metricMode = false;
		std::unique_ptr<GL::ImageProgram> m_programs[2];
	};
}
