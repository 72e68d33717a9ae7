#pragma once

#include <memory>

namespace Ostrelan::GL
{
	/// Saves groups of GL state at construction and restores them at destruction (also when an exception
	/// passes). Groups, combined as flags:
	/// - 1 (Depth): depth test, depth function, depth mask, polygon offset fill and its factors;
	/// - 2 (Raster): face culling and cull face, colour mask, scissor test and scissor box;
	/// - 8 (Output): blending (enable, functions, equations), viewport, draw and read framebuffer bindings.
	/// Without a current context it saves and restores nothing.
	class StateGuard
	{
	public:
		enum Flags
		{
			Depth = 1,
			Raster = 2,
			Output = 8
		};

		explicit StateGuard(int flags);
		~StateGuard();
		StateGuard(const StateGuard&) = delete;
		StateGuard& operator=(const StateGuard&) = delete;

		int flags() const { return m_flags; }

	private:
		struct Saved;
		int m_flags;
		std::unique_ptr<Saved> m_saved;
	};
}
