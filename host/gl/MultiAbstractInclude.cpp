/*
 * Forwards code generation and uniform binding to an included object that may already be gone.
 * Each call looks the object up afresh through source(), so once the token has expired the callers
 * get a fallback value.
 */
#include "host/gl/MultiAbstractInclude.h"

#include "host/core/Log.h"
#include "host/gl/AbstractInclude.h"

namespace Ostrelan::GL
{
	namespace
	{
		void logInvalid()
		{
			Log::log(Log::DEBUG, "GL.MultiAbstractInclude", "Called setIncludeArguments() on an invalid include.", "", -1);
		}
	}

	MultiAbstractInclude::MultiAbstractInclude(std::weak_ptr<const AbstractInclude* const> source, std::string name)
		: m_source(std::move(source))
		, m_name(std::move(name))
	{
	}

	const AbstractInclude* MultiAbstractInclude::source() const
	{
		// The token holds a pointer to the object, not the object itself, and the lock ends on
		// return. Callers must use the raw pointer at once and not store it.
		auto token = m_source.lock();
		return token ? *token : nullptr;
	}

	bool MultiAbstractInclude::isValid() const
	{
		return source() != nullptr;
	}

	std::string MultiAbstractInclude::code() const
	{
		const AbstractInclude* s = source();
		if (!s)
			return {};
		return "#define INCLUDE_" + m_name + "\n" + s->includeCode(m_name) + "\n";
	}

	std::string MultiAbstractInclude::key() const
	{
		const AbstractInclude* s = source();
		// An expired object used as "maskOut" gives "maskOut=<invalid>", so the key differs from
		// that of the live include.
		return m_name + "=" + (s ? s->includeKey() : std::string("<invalid>"));
	}

	int MultiAbstractInclude::setIncludeArguments(Program& program, const std::string& name) const
	{
		const AbstractInclude* s = source();
		if (!s)
		{
			logInvalid();
			return 0;
		}
		return s->setIncludeArguments(program, name);
	}

	int MultiAbstractInclude::setIncludeArguments(Program& program, const SharedImage& image, const std::string& name) const
	{
		const AbstractInclude* s = source();
		if (!s)
		{
			logInvalid();
			return 0;
		}
		return s->setIncludeArguments(program, image, name);
	}
}
