#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace Ostrelan
{
	class GlView;

	/// A colour texture with a depth buffer that a view renders into, read back as RGBA rows (top row first).
	class GlRenderTarget
	{
	public:
		GlRenderTarget();
		~GlRenderTarget();
		GlRenderTarget(const GlRenderTarget&) = delete;
		GlRenderTarget& operator=(const GlRenderTarget&) = delete;

		/// Clears with the colour and renders the view at the size; the previous framebuffer binding,
		/// viewport and clear colour are restored. A zero size renders nothing and allocates nothing.
		bool render(GlView& view, int width, int height, const Eigen::Vector4f& background);
		/// The pixels of the last render, 4 bytes each, top row first (empty before any).
		const std::vector<std::uint8_t>& pixels() const { return m_pixels; }
		int width() const { return m_width; }
		int height() const { return m_height; }
		/// True once a framebuffer exists (a zero-size render makes none).
		bool allocated() const { return m_fbo != 0; }

	private:
		void release();
		unsigned m_fbo = 0;
		unsigned m_colour = 0;
		unsigned m_depth = 0;
		int m_width = 0;
		int m_height = 0;
		std::vector<std::uint8_t> m_pixels;
	};
}
