#pragma once

namespace Ostrelan::GL
{
	/// Switches blending to a preset for a while and restores the previous blending when ended (or
	/// destroyed). Presets: 0 off, 1 transparency (source alpha, one minus source alpha, added).
	/// Without a current context it does nothing.
	class Blending
	{
	public:
		explicit Blending(int preset = 1);
		~Blending();
		Blending(const Blending&) = delete;
		Blending& operator=(const Blending&) = delete;

		/// Restores the previous blending now.
		void end();

	private:
		bool m_active = false;
		bool m_enabled = false;
		int m_src = 0, m_dst = 0, m_srcAlpha = 0, m_dstAlpha = 0, m_equation = 0, m_equationAlpha = 0;
	};
}
