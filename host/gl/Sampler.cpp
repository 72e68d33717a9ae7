/*
 * Keeps the wrap and filter settings in members and copies them to a GL sampler object, all five
 * parameters at once, whenever a setter runs.
 */
#include "host/gl/Sampler.h"

#include "host/gl/GlHeaders.h"
#include "host/lib/GlContextQuery.h"

namespace Ostrelan::GL
{
	Sampler::Sampler(int wrap, int magFilter, int minFilter)
		: m_wrap(wrap)
		, m_magFilter(magFilter)
		, m_minFilter(minFilter)
	{
		if (!hasCurrentContext())
			return;
		glCreateSamplers(1, &m_id);
		apply();
	}

	Sampler::~Sampler()
	{
		if (m_id != 0 && hasCurrentContext())
			glDeleteSamplers(1, &m_id);
	}

	void Sampler::setWrap(int wrap)
	{
		m_wrap = wrap;
		apply();
	}

	void Sampler::setFilter(int magFilter, int minFilter)
	{
		m_magFilter = magFilter;
		m_minFilter = minFilter;
		apply();
	}

	void Sampler::apply()
	{
		// The members are already updated here, so a change made without a context reaches an
		// existing object at the next apply() that has one.
		if (m_id == 0 || !hasCurrentContext())
			return;
		glSamplerParameteri(m_id, GL_TEXTURE_WRAP_S, m_wrap);
		glSamplerParameteri(m_id, GL_TEXTURE_WRAP_T, m_wrap);
		glSamplerParameteri(m_id, GL_TEXTURE_WRAP_R, m_wrap);
		glSamplerParameteri(m_id, GL_TEXTURE_MAG_FILTER, m_magFilter);
		glSamplerParameteri(m_id, GL_TEXTURE_MIN_FILTER, m_minFilter);
	}
}
