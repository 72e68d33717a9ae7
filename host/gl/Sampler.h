#pragma once

namespace Ostrelan::GL
{
	/// A sampler object: filtering and wrapping applied to a texture unit independently of the texture's
	/// own parameters. Defaults: linear filtering, GL_CLAMP_TO_EDGE. Needs a current context; without one
	/// the sampler stays invalid (id() 0) and changes only its recorded settings.
	class Sampler
	{
	public:
		explicit Sampler(int wrap = 0x812F, int magFilter = 0x2601, int minFilter = 0x2601);
		~Sampler();
		Sampler(const Sampler&) = delete;
		Sampler& operator=(const Sampler&) = delete;

		unsigned id() const { return m_id; }
		void setWrap(int wrap);
		void setFilter(int magFilter, int minFilter);
		int wrap() const { return m_wrap; }
		int magFilter() const { return m_magFilter; }
		int minFilter() const { return m_minFilter; }

	private:
		void apply();

		unsigned m_id = 0;
		int m_wrap;
		int m_magFilter;
		int m_minFilter;
	};
}
