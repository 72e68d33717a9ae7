/*
 * Computes a mean, minimum or maximum in two stages: a fragment program folds each image row into
 * one texel, and the CPU combines the downloaded row results. The two-argument reduce does the
 * checks, then calls drawRows for the row values and, when there is a mask, a second time for the
 * pixel counts. drawRows builds a program the first time its combination is needed and keeps it in
 * m_programs for later calls. Failures end in an empty result or false, and exceptions from either
 * stage are caught and logged in reduce.
 */
#include "host/gl/GlReduction.h"

#include "host/core/Log.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/ImageProgram.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/TypedImage.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>
#include <string>

namespace Ostrelan::GL
{
	namespace
	{
		const char* const kCategory = "GL.GlReduction";
		std::atomic<uint64_t> g_reductions{0};

		/// Program variants: what a row fragment computes.
		enum Variant
		{
			// These numbers are also the shader's VARIANT values and the first index into
			// m_programs, so all three must change together.
			RowSum = 0,
			RowMin = 1,
			RowMax = 2,
			RowCount = 3
		};

		// Fragment (y, z) of the target holds the result of row y of slice z: the sum (in double, so that
		// long rows lose no more than the final rounding to float), the minimum or maximum of the pixels
		// taken, or in .x how many pixels the mask takes. Rows without a pixel taken leave min and max at 0;
		// the caller skips them by their count.
		const char* const kGlReductionShader = R"(
uniform GenericSampler inputImage;
#ifdef MASKED
uniform GenericSampler maskImage;
#endif
uniform int rowLength;
out vec4 fragColor;

vec4 fetchAt(GenericSampler s, int x, ivec2 row)
{
#ifdef SAMPLER_3D
	return texelFetch(s, ivec3(x, row.x, row.y), 0);
#else
	return texelFetch(s, ivec2(x, row.x), 0);
#endif
}

void main()
{
	ivec2 row = ivec2(gl_FragCoord.xy);
	dvec4 sum = dvec4(0.0);
	vec4 extreme = vec4(0.0);
	bool any = false;
	float count = 0.0;
	for (int x = 0; x < rowLength; ++x)
	{
#ifdef MASKED
		if (fetchAt(maskImage, x, row).x == 0.0)
			continue;
#endif
		count += 1.0;
#if VARIANT == 0
		sum += dvec4(fetchAt(inputImage, x, row));
#elif VARIANT == 1
		vec4 v = fetchAt(inputImage, x, row);
		extreme = any ? min(extreme, v) : v;
		any = true;
#elif VARIANT == 2
		vec4 v = fetchAt(inputImage, x, row);
		extreme = any ? max(extreme, v) : v;
		any = true;
#endif
	}
#if VARIANT == 0
	fragColor = vec4(sum);
#elif VARIANT == 3
	fragColor = vec4(count, 0.0, 0.0, 0.0);
#else
	fragColor = extreme;
#endif
}
)";

		// Mean maps to RowSum because the division comes later, in reduce. The result -1 must be
		// caught before it is used as an index into m_programs.
		int variantOf(int operation)
		{
			switch (operation)
			{
			case GlReduction::Min:
				return RowMin;
			case GlReduction::Max:
				return RowMax;
			case GlReduction::Mean:
				return RowSum;
			default:
				return -1;
			}
		}

		bool sameGrid(const ImageDescriptor& a, const ImageDescriptor& b)
		{
			return a.width == b.width && a.height == b.height && a.slices == b.slices;
		}
	}

	GlReduction::GlReduction(int operation)
		: m_operation(operation)
	{
	}

	GlReduction::~GlReduction() = default;

	uint64_t GlReduction::reductionCount()
	{
		return g_reductions.load();
	}

	std::vector<double> GlReduction::reduce(const GlImage& image)
	{
		return reduce(image, nullptr);
	}

	bool GlReduction::drawRows(int variant, const GlImage& image, const GlImage* mask, std::vector<float>& rows)
	{
		const ImageDescriptor& d = image.descriptor();
		const bool is3D = image.is3D();
		std::unique_ptr<ImageProgram>& program = m_programs[variant][mask ? 1 : 0][is3D ? 1 : 0];
		if (!program)
		{
			std::string defines = ImageProgram::genericSamplerDefine(is3D) + "#define VARIANT " + std::to_string(variant) + "\n";
			if (mask)
				defines += "#define MASKED\n";
			program = ImageProgram::fromSource(kGlReductionShader, defines);
		}
		// One texel per row: an image of 512 x 256 x 40 gives a target 256 wide and 40 high. It
		// has four channels whatever the image has, so row results lie four floats apart.
		GlImage target(PixelType::Float, d.height, d.slices, 1, 4, GL_RGBA32F, nullptr);
		if (!target.isValid())
			return false;
		program->enable();
		program->setArgument("inputImage", image);
		if (mask)
			program->setArgument("maskImage", *mask);
		program->setArgument("rowLength", d.width);
		// The outcome is kept instead of returned at once, so that the images are unbound and the
		// program disabled after a failed draw too.
		const bool drawn = program->compute(target);
		program->unbindImages();
		program->disable();
		TypedImage<float> values(ImageDescriptor(PixelType::Float, d.height, d.slices, 1, 4));
		if (!drawn || !target.download(values))
			return false;
		rows.assign(values.pointer(), values.pointer() + values.size());
		return true;
	}

	std::vector<double> GlReduction::reduce(const GlImage& image, const GlImage* mask)
	{
		const int variant = variantOf(m_operation);
		if (variant < 0)
		{
			LOG_ERROR(kCategory, "Unknown reduction operation " << m_operation << ".");
			return {};
		}
		const ImageDescriptor& d = image.descriptor();
		// More than four channels would not fit into the RGBA texel that carries a row's result.
		if (!hasCurrentContext() || !image.isValid() || d.width < 1 || d.height < 1 || d.slices < 1 || d.channels < 1 || d.channels > 4)
			return {};
		if (mask && (!mask->isValid() || !sameGrid(mask->descriptor(), d)))
		{
			LOG_ERROR(kCategory, "The mask does not fit the image of " << d.width << " x " << d.height << " x " << d.slices << ".");
			return {};
		}
		try
		{
			const size_t rowCount = size_t(d.height) * size_t(d.slices);
			// Without a mask every row counts its full width, so the loop below needs no separate
			// unmasked case. With a mask, drawRows replaces these counts.
			std::vector<float> values, counts(rowCount * 4, float(d.width));
			if (!drawRows(variant, image, mask, values) || (mask && !drawRows(RowCount, image, mask, counts)))
				return {};

			std::vector<double> result(size_t(d.channels), 0.0);
			double pixels = 0.0;
			bool first = true;
			for (size_t i = 0; i < rowCount; ++i)
			{
				const double taken = double(counts[i * 4]);
				// A row without pixels holds 0 only as a filler; taken into a minimum of 5 and 7
				// it would wrongly give 0.
				if (taken <= 0.0)
					continue;
				pixels += taken;
				for (size_t c = 0; c < size_t(d.channels); ++c)
				{
					const double v = double(values[i * 4 + c]);
					double& r = result[c];
					// The first row taken seeds the minimum or maximum, since comparing with the
					// initial 0 would be wrong for, say, a minimum over positive values.
					r = variant == RowSum ? r + v : (first ? v : (variant == RowMin ? std::min(r, v) : std::max(r, v)));
				}
				// Cleared only after the channel loop, so that every channel is seeded from the
				// same row.
				first = false;
			}
			if (pixels <= 0.0)
			{
				LOG_ERROR(kCategory, "The mask keeps no pixel; there is nothing to reduce.");
				return {};
			}
			// Divides by pixels, not rows: sums of 6 over 3 pixels and 10 over 1 pixel give 16 / 4
			// = 4, whereas averaging the row means 2 and 10 would give 6.
			if (variant == RowSum)
				for (double& v : result)
					v /= pixels;
			// Reached only on success, so calls that return empty leave the count alone.
			++g_reductions;
			return result;
		}
		catch (const std::exception& e)
		{
			LOG_ERROR(kCategory, "The reduction failed: " << e.what());
			return {};
		}
	}
}
