/*
 * Computes the gradient magnitude of each channel in a single shader pass. The C++ side picks
 * source and target, passes the image size, the step per axis and the axis count, and draws into
 * the target. A program is built on first use for each sampler kind, 2-D or 3-D, and reused by
 * later calls. The output is marked with setDirtyGl only after a successful draw.
 */
#include "host/gl/GlGradientFilter.h"

#include "host/core/Log.h"
#include "host/gl/GlFilterImages.h"
#include "host/gl/ImageProgram.h"
#include "host/lib/GlImage.h"
#include "host/lib/SharedImage.h"

namespace Ostrelan
{
	namespace
	{
		const char* const kGlGradientFilterCategory = "GlGradientFilter";

		// Dividing by hi - lo covers interior and border alike: in a row of 10 pixels, p = 4 spans
		// 2 pixels and p = 9 spans 1. Axes of one pixel are skipped because their span would be 0.
		const char* const kGlGradientFilterShader = R"(
uniform vec3 step;
uniform int axes;

void main()
{
	ivec3 p = ivec3(ivec2(gl_FragCoord.xy), sliceIndex);
	vec4 squares = vec4(0.0);
	for (int a = 0; a < axes; ++a)
	{
		if (size[a] < 2)
			continue;
		ivec3 lo = p, hi = p;
		lo[a] = max(p[a] - 1, 0);
		hi[a] = min(p[a] + 1, size[a] - 1);
		vec4 d = (fetchAt(hi) - fetchAt(lo)) / (float(hi[a] - lo[a]) * step[a]);
		squares += d * d;
	}
	fragColor = sqrt(squares);
}
)";
	}

	GlGradientFilter::GlGradientFilter() = default;
	GlGradientFilter::~GlGradientFilter() = default;

	bool GlGradientFilter::filter(SharedImage& in, SharedImage& out)
	{
		GlImage* src = nullptr;
		GlImage* dst = nullptr;
		if (!GL::filterImages(in, out, kGlGradientFilterCategory, src, dst))
			return false;
		const ImageDescriptor& d = in.descriptor();
		const bool is3D = src->is3D();
		try
		{
			// A pass never reads the texture it draws into.
			std::unique_ptr<GlImage> copy;
			if (src == dst)
			{
				// The clone is held outside this block because src points to it until the draw is
				// done.
				copy = src->clone();
				if (!copy)
					return false;
				src = copy.get();
			}
			std::unique_ptr<GL::ImageProgram>& program = m_programs[is3D ? 1 : 0];
			if (!program)
				program = GL::ImageProgram::fromSource(GL::filterShaderHead() + kGlGradientFilterShader, GL::ImageProgram::genericSamplerDefine(is3D));
			const Eigen::Vector3d step = m_metricMode ? Eigen::Vector3d(d.spacing) : Eigen::Vector3d::Ones();
			program->enable();
			program->setArgument("src", *src);
			program->setArgument("size", Eigen::Vector3i(d.width, d.height, d.slices));
			program->setArgument("step", step);
			program->setArgument("axes", is3D ? 3 : 2);
			const bool drawn = program->compute(*dst);
			program->unbindImages(true);
			program->disable();
			// Tested after unbinding and disabling, so a failed draw leaves neither behind.
			if (!drawn)
				return false;
		}
		catch (const std::exception& e)
		{
			LOG_ERROR(kGlGradientFilterCategory, "The gradient program could not run: " << e.what());
			return false;
		}
		out.setDirtyGl();
		return true;
	}
}
