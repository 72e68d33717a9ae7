/*
 * Builds GLSL programs from named or literal sources and feeds their uniforms and textures. Each
 * build assembles the version line, defines, preamble, include code and body into one text,
 * compiles and links it, then records the active uniforms by name. Argument setters convert their
 * values to doubles and meet in setValues(), which converts them to the type the shader declares;
 * textures first get a unit from bindTexture() and are then set as that unit's number. Building
 * needs a current OpenGL context, and enable() restarts the unit numbering, so textures are set
 * after it.
 */
#include "host/gl/Program.h"

#include "host/core/Log.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/MultiAbstractInclude.h"
#include "host/gl/Sampler.h"
#include "host/gl/ShaderSources.h"
#include "host/gl/Texture.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace Ostrelan::GL
{
	namespace
	{
		// GLSL accepts only comments and white space before the version directive, so
		// assembledSource() puts this text first.
		const char* const kVersion = "#version 450 core\n";

		/// The scalar comparison overloads and, because a user-declared function hides every built-in of
		/// its name, the vector forms written with the component-wise operators.
		std::string buildPreamble()
		{
			std::ostringstream s;
			s << "// Shared preamble: comparisons on scalars and vectors.\n";
			const char* const components = "xyzw";
			struct Op
			{
				const char* name;
				const char* op;
				bool onBool;
			};
			const Op ops[] = {{"lessThan", "<", false}, {"lessThanEqual", "<=", false}, {"greaterThan", ">", false},
				{"greaterThanEqual", ">=", false}, {"equal", "==", true}, {"notEqual", "!=", true}};
			struct Type
			{
				const char* scalar;
				const char* vectorPrefix;
				bool isBool;
			};
			const Type types[] = {
				{"float", "vec", false}, {"int", "ivec", false}, {"uint", "uvec", false}, {"double", "dvec", false},
				{"bool", "bvec", true}};
			for (const Op& op : ops)
				for (const Type& t : types)
				{
					// GLSL defines no ordering on bool, so only equal and notEqual get bool
					// overloads.
					if (t.isBool && !op.onBool)
						continue;
					s << "bool " << op.name << "(" << t.scalar << " a, " << t.scalar << " b) { return a " << op.op
					  << " b; }\n";
					// For lessThan on int with n = 2 this writes "bvec2 lessThan(ivec2 a, ivec2 b)
					// { return bvec2(a.x < b.x, a.y < b.y); }".
					for (int n = 2; n <= 4; ++n)
					{
						s << "bvec" << n << " " << op.name << "(" << t.vectorPrefix << n << " a, " << t.vectorPrefix << n
						  << " b) { return bvec" << n << "(";
						for (int i = 0; i < n; ++i)
							s << (i ? ", " : "") << "a." << components[i] << " " << op.op << " b." << components[i];
						s << "); }\n";
					}
				}
			// The scalar overload hides the built-in not() as well, so the vector forms have to
			// follow it here.
			s << "bool not(bool a) { return !a; }\n";
			for (int n = 2; n <= 4; ++n)
			{
				s << "bvec" << n << " not(bvec" << n << " a) { return bvec" << n << "(";
				for (int i = 0; i < n; ++i)
					s << (i ? ", " : "") << "!a." << components[i];
				s << "); }\n";
			}
			return s.str();
		}

		// Throws for an unknown name, so a constructor given a wrong shader name fails before
		// anything is compiled.
		std::string resolve(const std::string& name)
		{
			auto text = ShaderSources::find(name);
			if (!text)
				throw std::runtime_error("Shader \"" + name + "\" not found");
			return *text;
		}

		/// The shader text without a "#version" line of its own (the program supplies it).
		std::string stripVersion(const std::string& text)
		{
			std::istringstream in(text);
			std::ostringstream out;
			std::string line;
			bool first = true;
			while (std::getline(in, line))
			{
				const auto start = line.find_first_not_of(" \t");
				// The line is emptied rather than removed, so the line numbers in compiler
				// messages still match the shader text.
				if (start != std::string::npos && line.compare(start, 8, "#version") == 0)
					line.clear();
				out << (first ? "" : "\n") << line;
				first = false;
			}
			return out.str();
		}

		enum class Base
		{
			Float,
			Double,
			Int,
			UInt,
			Bool,
			Sampler
		};

		// Component layout of one uniform element. Columns come first, as in GLSL matrix names:
		// mat2x3 has 2 columns and 3 rows, so count() is 6. Scalars and vectors have one column.
		struct TypeShape
		{
			Base base;
			int columns;
			int rows;
			int count() const { return columns * rows; }
		};

		// Maps the type reported by introspection to the layout that setValues() checks against
		// and that the upload helpers dispatch on.
		TypeShape shapeOf(GLenum type)
		{
			switch (type)
			{
				case GL_FLOAT: return {Base::Float, 1, 1};
				case GL_FLOAT_VEC2: return {Base::Float, 1, 2};
				case GL_FLOAT_VEC3: return {Base::Float, 1, 3};
				case GL_FLOAT_VEC4: return {Base::Float, 1, 4};
				case GL_DOUBLE: return {Base::Double, 1, 1};
				case GL_DOUBLE_VEC2: return {Base::Double, 1, 2};
				case GL_DOUBLE_VEC3: return {Base::Double, 1, 3};
				case GL_DOUBLE_VEC4: return {Base::Double, 1, 4};
				case GL_INT: return {Base::Int, 1, 1};
				case GL_INT_VEC2: return {Base::Int, 1, 2};
				case GL_INT_VEC3: return {Base::Int, 1, 3};
				case GL_INT_VEC4: return {Base::Int, 1, 4};
				case GL_UNSIGNED_INT: return {Base::UInt, 1, 1};
				case GL_UNSIGNED_INT_VEC2: return {Base::UInt, 1, 2};
				case GL_UNSIGNED_INT_VEC3: return {Base::UInt, 1, 3};
				case GL_UNSIGNED_INT_VEC4: return {Base::UInt, 1, 4};
				case GL_BOOL: return {Base::Bool, 1, 1};
				case GL_BOOL_VEC2: return {Base::Bool, 1, 2};
				case GL_BOOL_VEC3: return {Base::Bool, 1, 3};
				case GL_BOOL_VEC4: return {Base::Bool, 1, 4};
				case GL_FLOAT_MAT2: return {Base::Float, 2, 2};
				case GL_FLOAT_MAT3: return {Base::Float, 3, 3};
				case GL_FLOAT_MAT4: return {Base::Float, 4, 4};
				case GL_FLOAT_MAT2x3: return {Base::Float, 2, 3};
				case GL_FLOAT_MAT2x4: return {Base::Float, 2, 4};
				case GL_FLOAT_MAT3x2: return {Base::Float, 3, 2};
				case GL_FLOAT_MAT3x4: return {Base::Float, 3, 4};
				case GL_FLOAT_MAT4x2: return {Base::Float, 4, 2};
				case GL_FLOAT_MAT4x3: return {Base::Float, 4, 3};
				case GL_DOUBLE_MAT2: return {Base::Double, 2, 2};
				case GL_DOUBLE_MAT3: return {Base::Double, 3, 3};
				case GL_DOUBLE_MAT4: return {Base::Double, 4, 4};
				case GL_DOUBLE_MAT2x3: return {Base::Double, 2, 3};
				case GL_DOUBLE_MAT2x4: return {Base::Double, 2, 4};
				case GL_DOUBLE_MAT3x2: return {Base::Double, 3, 2};
				case GL_DOUBLE_MAT3x4: return {Base::Double, 3, 4};
				case GL_DOUBLE_MAT4x2: return {Base::Double, 4, 2};
				case GL_DOUBLE_MAT4x3: return {Base::Double, 4, 3};
				default: return {Base::Sampler, 1, 1}; // samplers and images take a unit number
			}
		}

		// Uploads n elements through the call matching the shape. The glProgramUniform family
		// addresses the program by id, so the program need not be the one in use.
		void uploadFloat(GLuint program, GLint location, const TypeShape& shape, GLsizei n, const float* v)
		{
			if (shape.columns == 1)
			{
				switch (shape.rows)
				{
					case 1: glProgramUniform1fv(program, location, n, v); return;
					case 2: glProgramUniform2fv(program, location, n, v); return;
					case 3: glProgramUniform3fv(program, location, n, v); return;
					default: glProgramUniform4fv(program, location, n, v); return;
				}
			}
			// Columns and rows form a two-digit key: mat3x4 becomes 34. The default branch takes
			// the one shape not listed, 4x3. Transposition stays off because the values arrive
			// column by column, the order GLSL matrices use.
			const int key = shape.columns * 10 + shape.rows;
			switch (key)
			{
				case 22: glProgramUniformMatrix2fv(program, location, n, GL_FALSE, v); return;
				case 33: glProgramUniformMatrix3fv(program, location, n, GL_FALSE, v); return;
				case 44: glProgramUniformMatrix4fv(program, location, n, GL_FALSE, v); return;
				case 23: glProgramUniformMatrix2x3fv(program, location, n, GL_FALSE, v); return;
				case 24: glProgramUniformMatrix2x4fv(program, location, n, GL_FALSE, v); return;
				case 32: glProgramUniformMatrix3x2fv(program, location, n, GL_FALSE, v); return;
				case 34: glProgramUniformMatrix3x4fv(program, location, n, GL_FALSE, v); return;
				case 42: glProgramUniformMatrix4x2fv(program, location, n, GL_FALSE, v); return;
				default: glProgramUniformMatrix4x3fv(program, location, n, GL_FALSE, v); return;
			}
		}

		void uploadDouble(GLuint program, GLint location, const TypeShape& shape, GLsizei n, const double* v)
		{
			if (shape.columns == 1)
			{
				switch (shape.rows)
				{
					case 1: glProgramUniform1dv(program, location, n, v); return;
					case 2: glProgramUniform2dv(program, location, n, v); return;
					case 3: glProgramUniform3dv(program, location, n, v); return;
					default: glProgramUniform4dv(program, location, n, v); return;
				}
			}
			// Same two-digit key as in uploadFloat(), with 43 again left to the default branch.
			const int key = shape.columns * 10 + shape.rows;
			switch (key)
			{
				case 22: glProgramUniformMatrix2dv(program, location, n, GL_FALSE, v); return;
				case 33: glProgramUniformMatrix3dv(program, location, n, GL_FALSE, v); return;
				case 44: glProgramUniformMatrix4dv(program, location, n, GL_FALSE, v); return;
				case 23: glProgramUniformMatrix2x3dv(program, location, n, GL_FALSE, v); return;
				case 24: glProgramUniformMatrix2x4dv(program, location, n, GL_FALSE, v); return;
				case 32: glProgramUniformMatrix3x2dv(program, location, n, GL_FALSE, v); return;
				case 34: glProgramUniformMatrix3x4dv(program, location, n, GL_FALSE, v); return;
				case 42: glProgramUniformMatrix4x2dv(program, location, n, GL_FALSE, v); return;
				default: glProgramUniformMatrix4x3dv(program, location, n, GL_FALSE, v); return;
			}
		}

		// Also serves bool and sampler uniforms, which OpenGL lets a program set through the
		// integer calls. There are no integer matrices in GLSL, so the row count alone selects the
		// call.
		void uploadInt(GLuint program, GLint location, int rows, GLsizei n, const GLint* v)
		{
			switch (rows)
			{
				case 1: glProgramUniform1iv(program, location, n, v); return;
				case 2: glProgramUniform2iv(program, location, n, v); return;
				case 3: glProgramUniform3iv(program, location, n, v); return;
				default: glProgramUniform4iv(program, location, n, v); return;
			}
		}

		void uploadUInt(GLuint program, GLint location, int rows, GLsizei n, const GLuint* v)
		{
			switch (rows)
			{
				case 1: glProgramUniform1uiv(program, location, n, v); return;
				case 2: glProgramUniform2uiv(program, location, n, v); return;
				case 3: glProgramUniform3uiv(program, location, n, v); return;
				default: glProgramUniform4uiv(program, location, n, v); return;
			}
		}

		// Compiles one stage and returns its shader id, or 0 after deleting a shader that failed.
		// Messages are appended to log even on success, so that warnings can reach the verbose
		// output of compile().
		GLuint compileStage(GLenum stage, const std::string& text, std::string& log)
		{
			GLuint shader = glCreateShader(stage);
			const char* src = text.c_str();
			glShaderSource(shader, 1, &src, nullptr);
			glCompileShader(shader);
			GLint ok = 0, length = 0;
			glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
			glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
			// The reported length includes the terminating null, so a length of 1 means an empty
			// log.
			if (length > 1)
			{
				std::string info(size_t(length), '\0');
				glGetShaderInfoLog(shader, length, nullptr, info.data());
				info.resize(info.find('\0') == std::string::npos ? info.size() : info.find('\0'));
				log += info;
			}
			if (!ok)
			{
				glDeleteShader(shader);
				return 0;
			}
			return shader;
		}

		template <typename V>
		std::vector<double> flatten(const std::vector<V>& values)
		{
			// Puts the components of all values one after another in Eigen's storage order, which
			// is column-major for the matrix types used here. Two Vector3f values become six
			// doubles, x y z x y z.
			std::vector<double> out;
			out.reserve(values.size() * size_t(V::SizeAtCompileTime));
			for (const V& v : values)
				for (int i = 0; i < V::SizeAtCompileTime; ++i)
					out.push_back(double(v.data()[i]));
			return out;
		}

		template <typename V>
		std::vector<double> flatten(const V& v)
		{
			// The single-value form. For a std::vector argument the other overload is more
			// specialised, so overload resolution picks that one.
			std::vector<double> out(static_cast<size_t>(V::SizeAtCompileTime));
			for (int i = 0; i < V::SizeAtCompileTime; ++i)
				out[size_t(i)] = double(v.data()[i]);
			return out;
		}
	}

	Program::Program(const std::string& vertexName, const std::string& fragmentName, const std::string& defines,
		Compilation mode)
		: m_vertexSource(resolve(vertexName))
		, m_fragmentSource(resolve(fragmentName))
		, m_defines(defines)
		, m_mode(mode)
	{
		compile();
	}

	// Only stores the sources; the unnamed bool just tells this constructor apart from the public
	// one. The caller sets the mode and kind of program and then calls compile().
	Program::Program(std::string vertexSource, std::string fragmentSource, std::string defines, bool)
		: m_vertexSource(std::move(vertexSource))
		, m_fragmentSource(std::move(fragmentSource))
		, m_defines(std::move(defines))
	{
	}

	Program::~Program()
	{
		release();
	}

	std::unique_ptr<Program> Program::createVertexFragment(const std::string& vertexName,
		const std::string& fragmentName, const std::string& defines, int mode)
	{
		return std::make_unique<Program>(vertexName, fragmentName, defines, Compilation(mode));
	}

	std::unique_ptr<Program> Program::fromSources(const std::string& vertexSource, const std::string& fragmentSource,
		const std::string& defines, Compilation mode)
	{
		std::unique_ptr<Program> p(new Program(vertexSource, fragmentSource, defines, true));
		p->m_mode = mode;
		p->compile();
		return p;
	}

	std::unique_ptr<Program> Program::fromComputeSource(const std::string& computeSource, const std::string& defines, Compilation mode)
	{
		std::unique_ptr<Program> p(new Program(std::string(), computeSource, defines, true));
		// Has to be set before compile(), which otherwise would build a vertex and a fragment
		// stage. The compute text is kept in the fragment source member.
		p->m_compute = true;
		p->m_mode = mode;
		p->compile();
		return p;
	}

	const std::string& Program::preamble()
	{
		// Built on the first call and shared by all programs afterwards; initialisation of a local
		// static is thread-safe in C++.
		static const std::string text = buildPreamble();
		return text;
	}

	// Returns a program with empty sources and no OpenGL object, to be filled by copySourcesFrom()
	// before it is compiled.
	std::unique_ptr<Program> Program::createUnbuilt() const
	{
		return std::unique_ptr<Program>(new Program(std::string(), std::string(), std::string(), true));
	}

	// The copy gets its own OpenGL program by compiling the same sources again, so a context must
	// be current. Arguments set on this program are not carried over and must be set on the clone.
	std::unique_ptr<Program> Program::clone() const
	{
		std::unique_ptr<Program> p = createUnbuilt();
		p->copySourcesFrom(*this);
		p->compile();
		return p;
	}

	// Copies only what determines the build. The program id, uniform table, arguments and texture
	// units stay as they are until the next compile().
	void Program::copySourcesFrom(const Program& other)
	{
		m_vertexSource = other.m_vertexSource;
		m_fragmentSource = other.m_fragmentSource;
		m_compute = other.m_compute;
		m_defines = other.m_defines;
		m_includeCode = other.m_includeCode;
		m_mode = other.m_mode;
	}

	void Program::setDefines(const std::string& defines, int mode)
	{
		// Only the defines are replaced; include code added earlier stays in the program. The
		// rebuild drops the uniform values, so arguments have to be set again.
		m_defines = defines;
		m_mode = mode;
		compile();
	}

	void Program::addAbstractIncludeDefinition(const MultiAbstractInclude& include, int mode)
	{
		// Code is appended, so includes accumulate over several calls, whereas rebuild() replaces
		// them all. An invalid include adds an empty string, but the program is still rebuilt.
		m_includeCode += include.code();
		m_mode = mode;
		compile();
	}

	void Program::rebuild(const std::string& defines, const std::string& includeCode)
	{
		m_defines = defines;
		m_includeCode = includeCode;
		compile();
	}

	std::string Program::assembledSource(unsigned stage) const
	{
		// A compute program keeps its only body in the fragment source, so that member is used for
		// every stage except the vertex stage of a graphics program.
		const std::string& body = stage == GL_VERTEX_SHADER && !m_compute ? m_vertexSource : m_fragmentSource;
		std::string text = kVersion;
		// The defines precede the preamble, includes and body, so conditional code in any of these
		// can react to them.
		text += m_defines;
		text += "\n";
		text += preamble();
		text += m_includeCode;
		// Restarts the line count, so that messages about the body use the shader's own line
		// numbers and not positions behind the generated text.
		text += "\n#line 1\n";
		text += stripVersion(body);
		text += "\n";
		return text;
	}

	void Program::release()
	{
		// Deleting needs a current context. Without one the call is skipped and only the local
		// state is reset.
		if (m_id != 0 && hasCurrentContext())
			glDeleteProgram(m_id);
		m_id = 0;
		m_uniforms.clear();
		m_units.clear();
		m_boundUnits.clear();
		m_nextUnit = 0;
	}

	// Replaces the current program by a newly built one, or throws with the collected log. The old
	// program is released first, so after a failure m_id is 0 and the next enable() tries to build
	// again.
	void Program::compile()
	{
		if (!hasCurrentContext())
			throw std::runtime_error("No OpenGL context on this thread: the program cannot be built");
		release();
		// Values belonged to the released program; the new one starts with its own defaults.
		m_arguments.clear();
		std::string log;
		std::vector<GLuint> stages;
		if (m_compute)
			stages.push_back(compileStage(GL_COMPUTE_SHADER, assembledSource(GL_COMPUTE_SHADER), log));
		else
		{
			stages.push_back(compileStage(GL_VERTEX_SHADER, assembledSource(GL_VERTEX_SHADER), log));
			// A failed vertex stage makes the fragment stage 0 without compiling it, so the log
			// then holds the vertex errors only.
			stages.push_back(stages.back() ? compileStage(GL_FRAGMENT_SHADER, assembledSource(GL_FRAGMENT_SHADER), log) : 0);
		}
		if (std::find(stages.begin(), stages.end(), 0u) != stages.end())
		{
			for (GLuint stage : stages)
				if (stage)
					glDeleteShader(stage);
			throw std::runtime_error("Shader compilation failed: " + log);
		}
		const GLuint program = glCreateProgram();
		for (GLuint stage : stages)
			glAttachShader(program, stage);
		glLinkProgram(program);
		// After linking the program no longer needs its shader objects. Detaching and deleting
		// them here covers both a successful and a failed link.
		for (GLuint stage : stages)
		{
			glDetachShader(program, stage);
			glDeleteShader(stage);
		}
		GLint ok = 0, length = 0;
		glGetProgramiv(program, GL_LINK_STATUS, &ok);
		glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
		if (length > 1)
		{
			std::string info(size_t(length), '\0');
			glGetProgramInfoLog(program, length, nullptr, info.data());
			// Appending through c_str() stops at the first null, which drops the terminator stored
			// inside the string.
			log += info.c_str();
		}
		if (!ok)
		{
			glDeleteProgram(program);
			throw std::runtime_error("Program linking failed: " + log);
		}
		if (m_mode == Verbose && !log.empty())
			Log::log(Log::DEBUG, "GL.Program", log, "", -1);
		// Assigned only after a successful link, so a nonzero id always names a usable program,
		// and the build count covers successful builds only.
		m_id = program;
		++m_buildCount;
		introspect();
	}

	// Fills m_uniforms from the linked program. Uniforms the compiler removed as unused do not
	// appear, so setValues() finds no entry for them.
	void Program::introspect()
	{
		GLint count = 0;
		glGetProgramInterfaceiv(m_id, GL_UNIFORM, GL_ACTIVE_RESOURCES, &count);
		GLint maxLength = 0;
		glGetProgramInterfaceiv(m_id, GL_UNIFORM, GL_MAX_NAME_LENGTH, &maxLength);
		// At least one character is kept so that the buffer is not empty when the program has no
		// active uniforms.
		std::string name(size_t(std::max(maxLength, 1)), '\0');
		// The order here fixes the meaning of values below: 0 is the type, 1 the array size and 2
		// the location.
		const GLenum props[] = {GL_TYPE, GL_ARRAY_SIZE, GL_LOCATION};
		for (GLint i = 0; i < count; ++i)
		{
			GLint values[3] = {0, 0, -1};
			glGetProgramResourceiv(m_id, GL_UNIFORM, GLuint(i), 3, props, 3, nullptr, values);
			if (values[2] < 0)
				continue; // a member of a uniform block
			GLsizei length = 0;
			glGetProgramResourceName(m_id, GL_UNIFORM, GLuint(i), GLsizei(name.size()), &length, name.data());
			std::string n(name.data(), size_t(length));
			// OpenGL reports an array as "weights[0]"; it is stored as "weights", the name under
			// which the list setters look it up. An index in the middle, as in "lights[0].pos", is
			// kept.
			if (n.size() > 3 && n.compare(n.size() - 3, 3, "[0]") == 0)
				n.resize(n.size() - 3);
			m_uniforms[n] = UniformInfo{values[2], unsigned(values[0]), values[1]};
		}
	}

	// An unknown name gives a default UniformInfo rather than an error.
	Program::UniformInfo Program::uniform(const std::string& name) const
	{
		auto it = m_uniforms.find(name);
		return it == m_uniforms.end() ? UniformInfo{} : it->second;
	}

	void Program::enable()
	{
		if (!hasCurrentContext())
			throw std::runtime_error("No OpenGL context on this thread: the program cannot be enabled");
		// Builds on first use when no program exists yet, for instance after a build that threw.
		if (m_id == 0)
			compile();
		glUseProgram(m_id);
		// Unit numbers start again at 0, so textures bound before this call may lose their units
		// to later ones. The earlier bindings are also forgotten and unbindImages() will not clear
		// them.
		m_units.clear();
		m_boundUnits.clear();
		m_nextUnit = 0;
	}

	void Program::disable()
	{
		if (hasCurrentContext())
			glUseProgram(0);
	}

	// Common end of all setters: records the values, then uploads them if the program is built and
	// declares the name. The array holds perElement × elements doubles, element after element.
	// Doubles represent every 32-bit integer and float exactly, so one path can serve all types.
	void Program::setValues(const std::string& name, const double* values, int perElement, int elements)
	{
		// Recorded before any check, so the values are kept even when there is no context or the
		// shader does not use the name.
		m_arguments[name].assign(values, values + size_t(perElement) * size_t(elements));
		if (m_id == 0 || !hasCurrentContext())
			return;
		auto it = m_uniforms.find(name);
		// A name without an active uniform is ignored quietly, because the compiler may have
		// removed a uniform that a given set of defines does not use.
		if (it == m_uniforms.end())
			return;
		const UniformInfo& info = it->second;
		const TypeShape shape = shapeOf(info.type);
		// Only the component count is compared: 4 values fit a vec4 as well as a mat2, while 3
		// values for a vec4 throw.
		if (shape.count() != perElement)
			throw std::invalid_argument("Argument \"" + name + "\" has " + std::to_string(perElement) +
				" components per element, the program declares " + std::to_string(shape.count()));
		// Surplus elements are dropped and missing ones keep their old values: 5 values for an
		// array of 3 upload 3, and 2 values upload 2.
		const int n = std::min(elements, info.arraySize);
		if (n <= 0)
			return;
		const size_t total = size_t(n) * size_t(perElement);
		switch (shape.base)
		{
			case Base::Float:
			{
				std::vector<float> v(values, values + total);
				uploadFloat(m_id, info.location, shape, n, v.data());
				break;
			}
			case Base::Double:
				uploadDouble(m_id, info.location, shape, n, values);
				break;
			case Base::Int:
			case Base::Bool:
			case Base::Sampler:
			{
				std::vector<GLint> v(total);
				// A bool is true for any nonzero value, so 0.4 gives 1, whereas an int or a
				// sampler unit is rounded and 0.4 gives 0.
				for (size_t i = 0; i < total; ++i)
					v[i] = shape.base == Base::Bool ? GLint(values[i] != 0.0) : GLint(std::llround(values[i]));
				uploadInt(m_id, info.location, shape.rows, n, v.data());
				break;
			}
			case Base::UInt:
			{
				std::vector<GLuint> v(total);
				for (size_t i = 0; i < total; ++i)
					v[i] = GLuint(std::llround(values[i]));
				uploadUInt(m_id, info.location, shape.rows, n, v.data());
				break;
			}
		}
	}

	void Program::setArgument(const std::string& name, int value)
	{
		const double v = value;
		setValues(name, &v, 1, 1);
	}

	void Program::setArgument(const std::string& name, unsigned value)
	{
		const double v = value;
		setValues(name, &v, 1, 1);
	}

	void Program::setArgument(const std::string& name, float value)
	{
		const double v = value;
		setValues(name, &v, 1, 1);
	}

	void Program::setArgument(const std::string& name, double value)
	{
		setValues(name, &value, 1, 1);
	}

	void Program::setArgument(const std::string& name, bool value)
	{
		const double v = value ? 1.0 : 0.0;
		setValues(name, &v, 1, 1);
	}

// Generates the setters for fixed-size Eigen types: all components form one element, so a Matrix3f
// passes 9 per element and 1 element. The list version below passes the type's size per element
// and the number of entries.
#define OSTRELAN_GL_SET_FIXED(Type)                                       \
	void Program::setArgument(const std::string& name, const Type& value) \
	{                                                                     \
		const auto v = flatten(value);                                    \
		setValues(name, v.data(), int(v.size()), 1);                      \
	}
	OSTRELAN_GL_SET_FIXED(Eigen::Vector2i)
	OSTRELAN_GL_SET_FIXED(Eigen::Vector3i)
	OSTRELAN_GL_SET_FIXED(Eigen::Vector4i)
	OSTRELAN_GL_SET_FIXED(Eigen::Vector2f)
	OSTRELAN_GL_SET_FIXED(Eigen::Vector3f)
	OSTRELAN_GL_SET_FIXED(Eigen::Vector4f)
	OSTRELAN_GL_SET_FIXED(Eigen::Vector2d)
	OSTRELAN_GL_SET_FIXED(Eigen::Vector3d)
	OSTRELAN_GL_SET_FIXED(Eigen::Vector4d)
	OSTRELAN_GL_SET_FIXED(Eigen::Matrix2d)
	OSTRELAN_GL_SET_FIXED(Eigen::Matrix3f)
	OSTRELAN_GL_SET_FIXED(Eigen::Matrix3d)
	OSTRELAN_GL_SET_FIXED(Eigen::Matrix4f)
	OSTRELAN_GL_SET_FIXED(Eigen::Matrix4d)
#undef OSTRELAN_GL_SET_FIXED

#define OSTRELAN_GL_SET_LIST(Type)                                                                \
	void Program::setArgument(const std::string& name, const std::vector<Type>& values)           \
	{                                                                                             \
		const auto v = flatten(values);                                                           \
		setValues(name, v.data(), int(Type::SizeAtCompileTime), int(values.size()));              \
	}
	OSTRELAN_GL_SET_LIST(Eigen::Vector2f)
	OSTRELAN_GL_SET_LIST(Eigen::Vector2d)
	OSTRELAN_GL_SET_LIST(Eigen::Vector3f)
	OSTRELAN_GL_SET_LIST(Eigen::Vector3d)
	OSTRELAN_GL_SET_LIST(Eigen::Vector4f)
	OSTRELAN_GL_SET_LIST(Eigen::Matrix4f)
	OSTRELAN_GL_SET_LIST(Eigen::Matrix4d)
#undef OSTRELAN_GL_SET_LIST

	void Program::setArgument(const std::string& name, const std::vector<int>& values)
	{
		// Each entry is an element of its own, so the list fills a scalar array such as "int
		// indices[8]".
		const std::vector<double> v(values.begin(), values.end());
		setValues(name, v.data(), 1, int(v.size()));
	}

	void Program::setArgument(const std::string& name, const std::vector<float>& values)
	{
		const std::vector<double> v(values.begin(), values.end());
		setValues(name, v.data(), 1, int(v.size()));
	}

	void Program::setArgument(const std::string& name, const std::vector<double>& values)
	{
		setValues(name, values.data(), 1, int(values.size()));
	}

	// Binds a texture and sampler to the unit reserved for the name, reserving the next one at
	// first use, and returns the unit. A name set twice keeps its unit, so replacing a texture
	// uses up no further units. The target is not needed because glBindTextureUnit() takes it from
	// the texture.
	int Program::bindTexture(const std::string& name, unsigned id, unsigned target, unsigned sampler)
	{
		(void)target;
		auto it = m_units.find(name);
		int unit;
		if (it != m_units.end())
			unit = it->second;
		else
		{
			GLint available = 0;
			glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &available);
			if (m_nextUnit >= available)
				throw std::runtime_error("No free texture unit for \"" + name + "\"");
			unit = m_nextUnit++;
			m_units[name] = unit;
		}
		glBindTextureUnit(GLuint(unit), id);
		glBindSampler(GLuint(unit), sampler);
		// Listed once per unit, even when the same name is bound repeatedly.
		if (std::find(m_boundUnits.begin(), m_boundUnits.end(), unit) == m_boundUnits.end())
			m_boundUnits.push_back(unit);
		return unit;
	}

	void Program::setArgument(const std::string& name, const GlImage& image)
	{
		// Returns before anything is recorded, unlike the numeric setters, since a unit number
		// means nothing without a binding.
		if (!hasCurrentContext())
			return;
		if (!image.isValid())
			throw std::invalid_argument("Argument \"" + name + "\" is a GPU image without a texture");
		const double unit = bindTexture(name, image.id(), image.target(), 0);
		setValues(name, &unit, 1, 1);
	}

	void Program::setArgument(const std::string& name, const std::vector<const GlImage*>& images)
	{
		if (!hasCurrentContext())
			return;
		std::vector<double> units;
		for (size_t i = 0; i < images.size(); ++i)
		{
			if (!images[i] || !images[i]->isValid())
				throw std::invalid_argument("Argument \"" + name + "\" holds a GPU image without a texture");
			// Each image reserves a unit under its indexed name, such as "maps[1]", while the unit
			// numbers are uploaded together as one array under the bare name.
			units.push_back(double(bindTexture(name + "[" + std::to_string(i) + "]", images[i]->id(), images[i]->target(), 0)));
		}
		setValues(name, units.data(), 1, int(units.size()));
	}

	void Program::setArgument(const std::string& name, const Texture& texture, const Sampler* sampler)
	{
		if (!hasCurrentContext())
			return;
		if (!texture.isValid())
			throw std::invalid_argument("Argument \"" + name + "\" is an invalid texture");
		// Sampler 0 means no sampler object, so the texture's own filter and wrap parameters
		// apply.
		const double unit = bindTexture(name, texture.id(), texture.target(), sampler ? sampler->id() : 0);
		setValues(name, &unit, 1, 1);
	}

	void Program::setArgument(const std::string& name, const Texture& texture, const Sampler& sampler)
	{
		setArgument(name, texture, &sampler);
	}

	// Clears the bindings made since the last enable(). Without resetUnits the names keep their
	// units, so a texture set again returns to the same unit; with it the numbering restarts at 0.
	void Program::unbindImages(bool resetUnits)
	{
		if (!hasCurrentContext())
			return;
		for (int unit : m_boundUnits)
		{
			glBindTextureUnit(GLuint(unit), 0);
			glBindSampler(GLuint(unit), 0);
		}
		m_boundUnits.clear();
		if (resetUnits)
		{
			m_units.clear();
			m_nextUnit = 0;
		}
	}
}
