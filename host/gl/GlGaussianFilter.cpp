#include "host/gl/GlGaussianFilter.h"

#include "host/core/Log.h"
#include "host/gl/GlFilterImages.h"
#include "host/gl/ImageProgram.h"
#include "host/lib/GlImage.h"
#include "host/lib/SharedImage.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Ostrelan
{
	namespace
	{
		const char* const kGlGaussianFilterCategory = "GlGaussianFilter";
		/// Largest kernel radius in pixels (a guard against absurd sizes, not a limit users meet).
		constexpr int kMaxRadius = 128;

		// One axis of the separable Gaussian: positions beyond the border read the border pixel.
		const char* const kGlGaussianFilterShader = R"(
uniform int axis;
uniform int radius;
uniform float sigma;

void main()
{
	ivec3 p = ivec3(ivec2(gl_FragCoord.xy), sliceIndex);
	vec4 sum = vec4(0.0);
	float weights = 0.0;
	for (int k = -radius; k <= radius; ++k)
	{
		ivec3 q = p;
		q[axis] = clamp(p[axis] + k, 0, size[axis] - 1);
		float w = exp(-0.5 * float(k * k) / (sigma * sigma));
		sum += w * fetchAt(q);
		weights += w;
	}
	fragColor = sum / weights;
}
)";

		/// The half kernel size along an axis in pixels.
		double pixelsAlong(double h, bool metric, double spacing)
		{
			if (!std::isfinite(h) || h <= 0.0)
				return 0.0;
			return metric && spacing > 0.0 ? h / spacing : h;
		}
	}

	GlGaussianFilter::GlGaussianFilter() = default;
	GlGaussianFilter::~GlGaussianFilter() = default;

	bool GlGaussianFilter::filter(SharedImage& in, SharedImage& out)
	{
		GlImage* src = nullptr;
		GlImage* dst = nullptr;
		if (!GL::filterImages(in, out, kGlGaussianFilterCategory, src, dst))
			return false;
		const ImageDescriptor& d = in.descriptor();
		const bool is3D = src->is3D();
		std::vector<int> axes = {0, 1};
		if (is3D)
			axes.push_back(2);
		try
		{
			std::unique_ptr<GL::ImageProgram>& program = m_programs[is3D ? 1 : 0];
			if (!program)
				program = GL::ImageProgram::fromSource(GL::filterShaderHead() + kGlGaussianFilterShader, GL::ImageProgram::genericSamplerDefine(is3D));
			// Every pass but the last draws into a float work image; the first never reads what it writes,
			// so the output may be the input.
			const ImageDescriptor work(PixelType::Float, d.width, d.height, d.slices, d.channels);
			std::unique_ptr<GlImage> ping = std::make_unique<GlImage>(work), pong;
			const GlImage* reading = src;
			for (size_t i = 0; i < axes.size(); ++i)
			{
				const int axis = axes[i];
				const double h = pixelsAlong(m_halfKernelSize, m_metricMode, d.spacing[axis]);
				const int radius = std::min(kMaxRadius, int(std::ceil(h)));
				const bool last = i + 1 == axes.size();
				if (!last && !pong && i > 0)
					pong = std::make_unique<GlImage>(work);
				GlImage* writing = last ? dst : (i % 2 == 0 ? ping.get() : pong.get());
				program->enable();
				program->setArgument("src", *reading);
				program->setArgument("size", Eigen::Vector3i(d.width, d.height, d.slices));
				program->setArgument("axis", axis);
				program->setArgument("radius", h > 0.0 ? radius : 0);
				program->setArgument("sigma", h > 0.0 ? h / 3.0 : 1.0);
				const bool drawn = program->compute(*writing);
				program->unbindImages(true);
				program->disable();
				if (!drawn)
					return false;
				reading = writing;
			}
		}
		catch (const std::exception& e)
		{
			LOG_ERROR(kGlGaussianFilterCategory, "The smoothing program could not run: " << e.what());
			return false;
		}
		out.setDirtyGl();
		return true;
	}
}
