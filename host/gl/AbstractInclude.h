#pragma once

#include <memory>
#include <string>

namespace Ostrelan
{
	class SharedImage;
}

namespace Ostrelan::GL
{
	class MultiAbstractInclude;
	class Program;

	/// A source of GLSL code that programs include under a name prefix (masks, deformations, image
	/// expressions). The code declares its functions and uniforms with the prefix, so that several
	/// includes of one kind coexist in a program ("maskIn_value", "maskOut_value", ...).
	///
	/// Each object holds a liveness token; the includes it makes (createMultiInclude) watch the token, so
	/// an include outliving its object turns invalid instead of reaching freed memory.
	class AbstractInclude
	{
	public:
		AbstractInclude();
		/// A copy is another object: it gets its own token, and includes of the original stay with it.
		AbstractInclude(const AbstractInclude&);
		AbstractInclude& operator=(const AbstractInclude&) { return *this; }
		virtual ~AbstractInclude();

		/// An include of this object under the name prefix.
		std::unique_ptr<MultiAbstractInclude> createMultiInclude(const std::string& name) const;

		/// The GLSL code of the include, its names starting with prefix.
		virtual std::string includeCode(const std::string& prefix) const = 0;
		/// Identifies the code: two includes with equal keys give equal code for the same prefix. Program
		/// caches key their variants with it.
		virtual std::string includeKey() const = 0;
		/// Sets the uniforms (and binds the textures) of the include under the prefix on the enabled program;
		/// returns how many arguments it set.
		virtual int setIncludeArguments(Program& program, const std::string& prefix) const = 0;
		/// The same for includes bound with an image (deformations); by default the image is not used.
		virtual int setIncludeArguments(Program& program, const SharedImage& image, const std::string& prefix) const;

	private:
		std::shared_ptr<const AbstractInclude* const> m_token;
	};
}
