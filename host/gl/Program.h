#pragma once

#include <Eigen/Core>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Ostrelan
{
	class GlImage;
}

namespace Ostrelan::GL
{
	class MultiAbstractInclude;
	class Sampler;
	class Texture;

	/// A GLSL program (vertex and fragment stage, or a compute stage alone) built from named shader texts.
	///
	/// Every stage is assembled as: "#version 450 core", the program's defines, the shared preamble (scalar
	/// overloads of the comparison built-ins and the re-declared vector forms), the include code (each
	/// include preceded by "#define INCLUDE_<name>"), then the shader text (a "#version" line of its own is
	/// dropped). Names are resolved through ShaderSources. A shader used with include slots must build with
	/// any slot empty (guard each use with #ifdef INCLUDE_<name>): prototypes are built without includes.
	///
	/// setArgument converts the value to the type the program declares for the uniform (float, double,
	/// int, unsigned, bool and their vectors, square and non-square matrices, samplers), so that a double
	/// may be given for a float and a Vector3d for a vec3. Arrays are named without "[]". A value whose
	/// number of components does not fit the declared type raises std::invalid_argument; a uniform the
	/// program does not use (absent or optimised away) is ignored. Every value given is recorded
	/// (arguments()), used or not, so that callers can be checked.
	///
	/// All GL work needs a current context on the calling thread; without one the operations that would
	/// touch GL return at once (compile() and enable() throw std::runtime_error instead).
	class Program
	{
	public:
		/// When a program is compiled and linked. Both modes build at once when the source is set or
		/// changed and throw std::runtime_error on failure; Verbose also logs the compiler's remarks on a
		/// successful build at debug level under "GL.Program".
		enum Compilation
		{
			Immediate = 1,
			Verbose = 2
		};

		/// Declared type of an active uniform.
		struct UniformInfo
		{
			int location = -1;
			unsigned type = 0;
			int arraySize = 1;
		};

		/// A program of the named vertex and fragment shaders. Throws std::runtime_error when a name is not
		/// found or the program does not build.
		Program(const std::string& vertexName, const std::string& fragmentName, const std::string& defines = "",
			Compilation mode = Immediate);
		virtual ~Program();
		Program(const Program&) = delete;
		Program& operator=(const Program&) = delete;

		/// A program of the named vertex and fragment shaders (throws std::runtime_error on failure).
		static std::unique_ptr<Program> createVertexFragment(const std::string& vertexName,
			const std::string& fragmentName, const std::string& defines, int mode = Immediate);
		/// A program from shader texts rather than names (generated code, tests).
		static std::unique_ptr<Program> fromSources(const std::string& vertexSource, const std::string& fragmentSource,
			const std::string& defines = "", Compilation mode = Immediate);
		/// A compute program from its shader text, assembled as the other stages are (run it with
		/// glDispatchCompute after enable(); the texture arguments bind as for a draw).
		static std::unique_ptr<Program> fromComputeSource(const std::string& computeSource, const std::string& defines = "",
			Compilation mode = Immediate);
		bool isCompute() const { return m_compute; }
		/// The preamble placed before every shader text.
		static const std::string& preamble();

		/// A new program of the same class, texts, defines and include code, built anew.
		std::unique_ptr<Program> clone() const;

		/// Replaces the defines and rebuilds (throws std::runtime_error on failure).
		void setDefines(const std::string& defines, int mode = Immediate);
		const std::string& defines() const { return m_defines; }
		/// Adds the code of an include under its name and rebuilds. An include whose source no longer exists
		/// adds nothing.
		void addAbstractIncludeDefinition(const MultiAbstractInclude& include, int mode = Immediate);
		/// The include code added so far.
		const std::string& includeCode() const { return m_includeCode; }

		/// Builds the program from its texts; throws std::runtime_error with the compiler's log on failure.
		void compile();
		bool isValid() const { return m_id != 0; }
		unsigned id() const { return m_id; }
		/// The assembled text of a stage (GL_VERTEX_SHADER or GL_FRAGMENT_SHADER; any stage of a compute
		/// program gives its compute text).
		std::string assembledSource(unsigned stage) const;
		/// How many times this program was built.
		int buildCount() const { return m_buildCount; }

		/// Makes the program current and starts texture unit assignment afresh.
		void enable();
		/// Makes no program current.
		void disable();

		void setArgument(const std::string& name, int value);
		void setArgument(const std::string& name, unsigned value);
		void setArgument(const std::string& name, float value);
		void setArgument(const std::string& name, double value);
		void setArgument(const std::string& name, bool value);
		void setArgument(const std::string& name, const Eigen::Vector2i& value);
		void setArgument(const std::string& name, const Eigen::Vector3i& value);
		void setArgument(const std::string& name, const Eigen::Vector4i& value);
		void setArgument(const std::string& name, const Eigen::Vector2f& value);
		void setArgument(const std::string& name, const Eigen::Vector3f& value);
		void setArgument(const std::string& name, const Eigen::Vector4f& value);
		void setArgument(const std::string& name, const Eigen::Vector2d& value);
		void setArgument(const std::string& name, const Eigen::Vector3d& value);
		void setArgument(const std::string& name, const Eigen::Vector4d& value);
		void setArgument(const std::string& name, const Eigen::Matrix2d& value);
		void setArgument(const std::string& name, const Eigen::Matrix3f& value);
		void setArgument(const std::string& name, const Eigen::Matrix3d& value);
		void setArgument(const std::string& name, const Eigen::Matrix4f& value);
		void setArgument(const std::string& name, const Eigen::Matrix4d& value);
		void setArgument(const std::string& name, const std::vector<int>& values);
		void setArgument(const std::string& name, const std::vector<float>& values);
		void setArgument(const std::string& name, const std::vector<double>& values);
		void setArgument(const std::string& name, const std::vector<Eigen::Vector2f>& values);
		void setArgument(const std::string& name, const std::vector<Eigen::Vector2d>& values);
		void setArgument(const std::string& name, const std::vector<Eigen::Vector3f>& values);
		void setArgument(const std::string& name, const std::vector<Eigen::Vector3d>& values);
		void setArgument(const std::string& name, const std::vector<Eigen::Vector4f>& values);
		void setArgument(const std::string& name, const std::vector<Eigen::Matrix4f>& values);
		void setArgument(const std::string& name, const std::vector<Eigen::Matrix4d>& values);
		/// Binds the image's texture to the next free texture unit and sets the sampler uniform to it.
		void setArgument(const std::string& name, const GlImage& image);
		/// Binds each image's texture to a free texture unit of its own and sets the sampler array uniform to
		/// those units, element i to image i.
		void setArgument(const std::string& name, const std::vector<const GlImage*>& images);
		/// Binds a texture (and, when given, a sampler object) to the next free texture unit.
		void setArgument(const std::string& name, const Texture& texture, const Sampler* sampler = nullptr);
		void setArgument(const std::string& name, const Texture& texture, const Sampler& sampler);

		/// Unbinds every texture and sampler bound through setArgument; with resetUnits the next image
		/// argument starts again at unit 0.
		void unbindImages(bool resetUnits = true);

		/// The declared type of an active uniform (array names without "[]"); location -1 when unused.
		UniformInfo uniform(const std::string& name) const;
		bool hasUniform(const std::string& name) const { return uniform(name).location >= 0; }
		/// Every argument given since the program was built, with its values as given (a texture unit
		/// for images).
		const std::map<std::string, std::vector<double>>& arguments() const { return m_arguments; }

	protected:
		/// A program of texts; stage texts are given directly, nothing is built.
		Program(std::string vertexSource, std::string fragmentSource, std::string defines, bool /*tag*/);
		/// Sets defines and include code in one step and builds once (used by program caches).
		void rebuild(const std::string& defines, const std::string& includeCode);
		/// Copies texts, defines and include code of another program (nothing is built).
		void copySourcesFrom(const Program& other);
		/// A new, unbuilt program of the same class (its texts are copied by the caller).
		virtual std::unique_ptr<Program> createUnbuilt() const;

		friend class ProgramCache;

	private:
		void setValues(const std::string& name, const double* values, int perElement, int elements);
		int bindTexture(const std::string& name, unsigned id, unsigned target, unsigned sampler);
		void introspect();
		void release();

		std::string m_vertexSource;
		/// The fragment stage's text, or the compute stage's for a compute program.
		std::string m_fragmentSource;
		bool m_compute = false;
		std::string m_defines;
		std::string m_includeCode;
		int m_mode = Immediate;
		unsigned m_id = 0;
		int m_buildCount = 0;
		std::map<std::string, UniformInfo> m_uniforms;
		std::map<std::string, std::vector<double>> m_arguments;
		std::map<std::string, int> m_units;
		std::vector<int> m_boundUnits;
		int m_nextUnit = 0;
	};
}
