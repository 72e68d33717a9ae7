#pragma once

#include <memory>
#include <string>

namespace Ostrelan
{
	class SharedImage;
}

namespace Ostrelan::GL
{
	class AbstractInclude;
	class Program;

	/// One use of an includable object in a program, under a name ("exprIn", "maskOut", ...). It refers to
	/// the object without owning it: when the object is gone, the include is invalid, contributes no code
	/// and binds nothing.
	class MultiAbstractInclude
	{
	public:
		/// The object's liveness token (see MultiIncludable) and the name prefix.
		MultiAbstractInclude(std::weak_ptr<const AbstractInclude* const> source, std::string name);

		const std::string& name() const { return m_name; }
		/// True while the included object exists.
		bool isValid() const;
		/// "#define INCLUDE_<name>" and the object's code under the name; empty when invalid.
		std::string code() const;
		/// The name and the object's include key; identifies the code for program caches.
		std::string key() const;

		/// Binds the object's uniforms under the given name. When the object no longer exists it binds
		/// nothing and logs "Called setIncludeArguments() on an invalid include." (level 1, category
		/// "GL.MultiAbstractInclude"). Returns how many arguments were set.
		int setIncludeArguments(Program& program, const std::string& name) const;
		/// The same for includes bound with an image.
		int setIncludeArguments(Program& program, const SharedImage& image, const std::string& name) const;

	private:
		const AbstractInclude* source() const;

		std::weak_ptr<const AbstractInclude* const> m_source;
		std::string m_name;
	};
}
