#pragma once

#include "host/gl/StateGuard.h"

namespace Ostrelan
{
	class GlView;
}

namespace Ostrelan::GL
{
	/// For a scene object's draw: depth testing on in volume views (type 1), off in every other view, for
	/// the life of the guard; the depth state in place before comes back when it goes.
	class ViewDepthGuard
	{
	public:
		explicit ViewDepthGuard(const GlView& view);
		ViewDepthGuard(const ViewDepthGuard&) = delete;
		ViewDepthGuard& operator=(const ViewDepthGuard&) = delete;

	private:
		StateGuard m_guard;
	};
}
