#pragma once

namespace Ostrelan::GL
{
	/// A GL viewport rectangle in pixels.
	struct Viewport
	{
		int x = 0;
		int y = 0;
		int width = 0;
		int height = 0;

		/// The viewport of the current context (all zero without one).
		static Viewport retrieve();
		/// Makes it the viewport of the current context (nothing without one).
		void apply() const;
	};
}
