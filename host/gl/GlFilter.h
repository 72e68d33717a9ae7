#pragma once

namespace Ostrelan
{
	class SharedImage;

	/// One image filter of the host's filter set: reads an image and writes a filtered image of the same
	/// size, channels and pixel type, on the GPU where it can and otherwise on the CPU.
	class GlFilter
	{
	public:
		virtual ~GlFilter() = default;
		/// Filters in into out (out may be in itself, for filtering in place). False, with out untouched,
		/// when the images do not fit or the filter cannot run.
		virtual bool filter(SharedImage& in, SharedImage& out) = 0;
	};
}
