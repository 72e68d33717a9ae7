#include "host/imagemath/GlEvaluation.h"

#include "host/core/Log.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/ImageProgram.h"
#include "host/imagemath/DispatchThread.h"
#include "host/imagemath/ExprInterface.h"
#include "host/imagemath/LeafGl.h"
#include "host/imagemath/NodeBases.h"
#include "host/imagemath/ReductionWrapperBase.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/GlUtils.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <list>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

namespace Ostrelan::ImageMath::internal
{
	namespace
	{
		std::atomic<uint64_t> g_attempts{0};
		std::atomic<uint64_t> g_declined{0};
		std::atomic<uint64_t> g_rendered{0};
		std::atomic<uint64_t> g_reductions{0};

		/// GPU copies that stand in for images during one pass: the copy of a target that the expression also
		/// reads, so that the pass never samples the texture it draws into.
		thread_local const std::unordered_map<const SharedImage*, const GlImage*>* t_substitutes = nullptr;

		struct SubstituteScope
		{
			explicit SubstituteScope(const std::unordered_map<const SharedImage*, const GlImage*>& map) { t_substitutes = &map; }
			~SubstituteScope() { t_substitutes = nullptr; }
		};

		const GlImage* gpuImageFor(const SharedImage* image)
		{
			if (!image)
				return nullptr;
			if (t_substitutes)
			{
				auto it = t_substitutes->find(image);
				if (it != t_substitutes->end())
					return it->second;
			}
			return image->gl();
		}

		/// The image a leaf reads for position k of the pass.
		const SharedImage* leafImage(const LeafGlInfo& info, const std::vector<int>& indices, size_t k)
		{
			if (info.image)
				return info.image;
			if (!info.set || info.set->size() == 0)
				return nullptr;
			if (info.set->size() == 1)
				return info.set->get(0);
			const int frame = k < indices.size() ? indices[k] : 0;
			return frame >= 0 && frame < info.set->size() ? info.set->get(frame) : nullptr;
		}

		size_t leafTextureCount(const LeafGlInfo& info, const std::vector<int>& indices)
		{
			return info.set && info.set->size() > 1 ? std::max<size_t>(1, indices.size()) : 1;
		}

		/// How the fetch of a leaf turns a texel of one of its images into an original value: the integer
		/// rounding (scale, shift, on) applied first, then value * map.x + map.y.
		struct TexelMapping
		{
			Eigen::Vector3f integer;
			Eigen::Vector2f map;
		};

		TexelMapping texelMapping(const LeafGlInfo& info, const ImageDescriptor& d)
		{
			double typeShift = 0.0, typeScale = 1.0;
			GlUtils::typeNormalization(d, typeShift, typeScale);
			// The texture holds n with stored = n * typeScale + typeShift; original = stored / scale - shift.
			const bool normalized = typeScale != 1.0 || typeShift != 0.0;
			const bool rounded = normalized && (info.isOffset || info.magFilter == MagFilter::Nearest);
			const bool asStored = info.storageValues || d.scale == 0.0;
			if (rounded)
				return {Eigen::Vector3f(float(typeScale), float(typeShift), 1.0f),
					asStored ? Eigen::Vector2f(1.0f, 0.0f) : Eigen::Vector2f(float(1.0 / d.scale), float(-d.shift))};
			return {Eigen::Vector3f::Zero(), asStored ? Eigen::Vector2f(float(typeScale), float(typeShift))
													  : Eigen::Vector2f(float(typeScale / d.scale), float(typeShift / d.scale - d.shift))};
		}

		/// Whether every texture the leaf reads in the pass holds its original values as they are (no
		/// rounding, map (1, 0)). Its fetch then returns the texel as read. The general form's per-frame map
		/// and rounding come from uniform arrays, which a software renderer reads lane by lane: about a
		/// fifth of a projector's time per sample.
		bool readsOriginalValues(const LeafGlInfo& info, const std::vector<int>& indices)
		{
			const size_t count = leafTextureCount(info, indices);
			for (size_t k = 0; k < count; ++k)
			{
				const SharedImage* image = leafImage(info, indices, k);
				if (!image)
					return false;
				const TexelMapping m = texelMapping(info, image->descriptor());
				if (m.integer.z() != 0.0f || m.map != Eigen::Vector2f(1.0f, 0.0f))
					return false;
			}
			return true;
		}

		void collect(const GlExprInterface& node, std::vector<const GlExprInterface*>& nodes)
		{
			nodes.push_back(&node);
			for (const GlExprInterface* c : node.children())
				collect(*c, nodes);
		}

		/// Keeps the first of equal lines: inputs reached twice (a placeholder used twice) declare once.
		std::string uniqueLines(const std::string& text)
		{
			std::istringstream in(text);
			std::set<std::string> seen;
			std::string line, out;
			while (std::getline(in, line))
				if (line.empty() || seen.insert(line).second)
					out += line + "\n";
			return out;
		}

		std::string cuboidCode(bool is3D)
		{
			return is3D ? "\tvec3 tc = texCoord;\n" : "\tvec2 tc = texCoord.xy;\n";
		}

		/// Programs of generated sources, kept across evaluations (compiling is the expensive step).
		class GeneratedPrograms
		{
		public:
			GL::ImageProgram& get(const std::string& source)
			{
				for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
					if (it->first == source)
					{
						m_entries.splice(m_entries.begin(), m_entries, it);
						return *m_entries.front().second;
					}
				std::unique_ptr<GL::ImageProgram> p = GL::ImageProgram::fromSource(source, "", GL::Program::Immediate);
				m_entries.emplace_front(source, std::move(p));
				if (m_entries.size() > 64)
					m_entries.pop_back();
				return *m_entries.front().second;
			}

		private:
			std::list<std::pair<std::string, std::unique_ptr<GL::ImageProgram>>> m_entries;
		};

		GeneratedPrograms& programs()
		{
			static thread_local GeneratedPrograms p;
			return p;
		}

		/// Why a tree cannot go to the GPU (empty when it can).
		std::string gpuObstacle(const GlExprInterface& expr, bool allowVariable)
		{
			std::vector<const GlExprInterface*> nodes;
			collect(expr, nodes);
			for (const GlExprInterface* n : nodes)
			{
				if (!allowVariable && isVariable(*n))
					return "it holds an unbound Variable";
				LeafGlInfo info;
				if (n->leafInfo(info))
				{
					if (info.typed)
						return "it reads a CPU-only typed image";
					if (!info.image && !info.set)
						return "a leaf has no image";
				}
			}
			const ExprInterface* e = expr.exprInterface();
			if (e && e->deviceStrategy() == DeviceStrategy::CpuOnly)
				return "it can only be evaluated on the CPU";
			return {};
		}

		/// The leaf images that the tree reads, for the frames of a pass.
		std::vector<const SharedImage*> readImages(const GlExprInterface& expr)
		{
			std::vector<const GlExprInterface*> nodes;
			collect(expr, nodes);
			std::vector<const SharedImage*> out;
			for (const GlExprInterface* n : nodes)
			{
				LeafGlInfo info;
				if (!n->leafInfo(info))
					continue;
				if (info.image)
					out.push_back(info.image);
				if (info.set)
					for (int k = 0; k < info.set->size(); ++k)
						out.push_back(info.set->get(k));
			}
			return out;
		}

		bool anyGpuCopy(const GlExprInterface& expr)
		{
			for (const SharedImage* image : readImages(expr))
				if (image && image->hasGl())
					return true;
			return false;
		}

		/// How a value becomes what the texture receives: stored = value * scale + shift; integer targets then
		/// follow the CPU store (integerStoreCode) into [low, low + range); the texture takes
		/// (stored - typeShift) / typeScale.
		struct OutputMapping
		{
			float scale = 1.f;
			float shift = 0.f;
			bool integer = false;
			float low = 0.f;
			float range = 1.f;
			float typeScale = 1.f;
			float typeShift = 0.f;
		};

		/// The CPU's integer store in GLSL, exact in float arithmetic: NaN stores 0; round half away from
		/// zero (floor plus a comparison of the exact fraction: adding 0.5 would round at large magnitudes);
		/// saturate to the 64-bit range (2^63 and +inf keep all low bits set, below -2^63 and -inf none);
		/// keep the low bits (the range is a power of two, so every step is exact); signed types then take
		/// the upper half as negative. Selections use mix with a bvec, which never blends NaN or inf.
		std::string integerStoreCode()
		{
			return "\tif (_integer != 0)\n\t{\n"
				   "\t\tconst vec4 _limit = vec4(9223372036854775808.0);\n"
				   "\t\tvec4 _a = abs(_stored);\n"
				   "\t\tvec4 _whole = floor(_a);\n"
				   "\t\t_whole += vec4(greaterThanEqual(_a - _whole, vec4(0.5)));\n"
				   "\t\tvec4 _r = sign(_stored) * _whole;\n"
				   "\t\tvec4 _low = _r - _wrap.y * floor(_r / _wrap.y);\n"
				   "\t\t_low = mix(_low, vec4(_wrap.y - 1.0), greaterThanEqual(_r, _limit));\n"
				   "\t\t_low = mix(_low, vec4(0.0), lessThan(_r, -_limit));\n"
				   "\t\t_low = mix(_low, vec4(0.0), isnan(_stored));\n"
				   "\t\t_stored = _low - _wrap.y * vec4(greaterThanEqual(_low, vec4(_wrap.x + _wrap.y)));\n"
				   "\t}\n";
		}

		/// The value statement: the expression as vec4, or with a channel list its channels moved to the
		/// listed target channels (the others 0, masked off when drawing).
		std::string valueCode(const GeneratedGlsl& g, const std::vector<size_t>* channels)
		{
			if (!channels)
				return "\tvec4 _value = " + glslConvert(g.text, g.type, "vec4") + ";\n";
			std::string code = "\tvec4 _e = " + glslConvert(g.text, g.type, "vec4") + ";\n\tvec4 _value = vec4(0.0);\n";
			for (size_t j = 0; j < channels->size(); ++j)
				code += "\t_value[" + std::to_string((*channels)[j]) + "] = _e[" + std::to_string(j) + "];\n";
			return code;
		}

		/// Restricts the colour writes to the listed channels for its lifetime.
		class ColorMaskScope
		{
		public:
			explicit ColorMaskScope(const std::vector<size_t>* channels) : m_active(channels != nullptr)
			{
				if (!m_active)
					return;
				GLboolean mask[4] = {GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE};
				for (size_t c : *channels)
					mask[c] = GL_TRUE;
				glColorMask(mask[0], mask[1], mask[2], mask[3]);
			}
			~ColorMaskScope()
			{
				if (m_active)
					glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
			}
			ColorMaskScope(const ColorMaskScope&) = delete;
			ColorMaskScope& operator=(const ColorMaskScope&) = delete;

		private:
			bool m_active;
		};

		/// Draws the expression into a texture: generates and builds the program, binds the tree's inputs
		/// and renders every slice. The mapping says how the expression's value becomes what is written.
		void renderInto(const GlExprInterface& expr, const GlImage& target, const std::vector<int>& indices, const OutputMapping& m,
			const std::vector<size_t>* channels = nullptr)
		{
			const bool is3D = target.is3D();
			GeneratedGlsl g = generateGlsl(expr, indices, "");
			std::string source = "in vec3 texCoord;\nflat in int sliceIndex;\nlayout(location = 0) out vec4 _out;\nuniform vec2 _outMap;\n"
								 "uniform int _integer;\nuniform vec2 _wrap;\nuniform vec2 _norm;\n";
			source += g.uniforms;
			source += "void main()\n{\n";
			source += cuboidCode(is3D);
			source += "\tint index = 0;\n";
			source += g.variables;
			source += valueCode(g, channels);
			source += "\tvec4 _stored = _value * _outMap.x + _outMap.y;\n";
			source += integerStoreCode();
			source += "\t_out = (_stored - _norm.y) / _norm.x;\n}\n";
			GL::ImageProgram& program = programs().get(source);
			program.enable();
			expr.setArguments(program, indices, "");
			program.setArgument("_outMap", Eigen::Vector2f(m.scale, m.shift));
			program.setArgument("_integer", m.integer ? 1 : 0);
			program.setArgument("_wrap", Eigen::Vector2f(m.low, m.range));
			program.setArgument("_norm", Eigen::Vector2f(m.typeScale, m.typeShift));
			bool ok = false;
			{
				ColorMaskScope mask(channels);
				ok = program.compute(target);
			}
			program.unbindImages();
			program.disable();
			if (!ok)
				throw std::runtime_error("the target texture could not be drawn into");
		}
	}

	AssignGlCounts assignGlCounts()
	{
		return AssignGlCounts{g_attempts.load(), g_declined.load(), g_rendered.load(), g_reductions.load()};
	}

	GeneratedGlsl generateGlsl(const GlExprInterface& expr, const std::vector<int>& indices, const std::string& prefix)
	{
		tagAndAssignNamesHelper(expr, prefix);
		GeneratedGlsl g;
		std::string uniforms, variables;
		expr.getUniformDefinitionList(uniforms, indices, prefix);
		expr.getVariableDefinitionList(variables, indices, prefix);
		g.uniforms = uniqueLines(uniforms);
		std::istringstream in(uniqueLines(variables));
		std::string line;
		while (std::getline(in, line))
			if (!line.empty())
				g.variables += "\t" + line + "\n";
		g.text = expr.evalString(false);
		g.type = expr.glslType();
		return g;
	}

	bool bindScalarUniform(GL::Program& program, const std::string& name, int value)
	{
		program.setArgument(name, value);
		return true;
	}
	bool bindScalarUniform(GL::Program& program, const std::string& name, float value)
	{
		program.setArgument(name, value);
		return true;
	}
	bool bindScalarUniform(GL::Program& program, const std::string& name, double value)
	{
		program.setArgument(name, value);
		return true;
	}

	void setMatrixArrayUniform(GL::Program& program, const std::string& name, const std::vector<Eigen::Matrix4f>& values)
	{
		program.setArgument(name, values);
	}

	void setVec3ArrayUniform(GL::Program& program, const std::string& name, const std::vector<Eigen::Vector3f>& values)
	{
		program.setArgument(name, values);
	}

	bool bindVectorUniform(GL::Program& program, const std::string& name, const std::vector<double>& v, bool asInt)
	{
		if (asInt)
		{
			if (v.size() == 2)
				program.setArgument(name, Eigen::Vector2i(int(v[0]), int(v[1])));
			else if (v.size() == 3)
				program.setArgument(name, Eigen::Vector3i(int(v[0]), int(v[1]), int(v[2])));
			else if (v.size() == 4)
				program.setArgument(name, Eigen::Vector4i(int(v[0]), int(v[1]), int(v[2]), int(v[3])));
			else
				return false;
			return true;
		}
		if (v.size() == 2)
			program.setArgument(name, Eigen::Vector2d(v[0], v[1]));
		else if (v.size() == 3)
			program.setArgument(name, Eigen::Vector3d(v[0], v[1], v[2]));
		else if (v.size() == 4)
			program.setArgument(name, Eigen::Vector4d(v[0], v[1], v[2], v[3]));
		else
			return false;
		return true;
	}

	void declareLeafUniforms(std::string& out, const LeafGlInfo& info, const std::string& id, const std::vector<int>& indices)
	{
		const size_t count = leafTextureCount(info, indices);
		const SharedImage* first = leafImage(info, indices, 0);
		const bool is3D = first && first->descriptor().slices > 1;
		const std::string sampler = is3D ? "sampler3D" : "sampler2D";
		const std::string coord = is3D ? "t" : "t.xy";
		const std::string ivec = is3D ? "q" : "q.xy";
		const std::string k = std::to_string(count);
		// Several frames: one sampler array indexed by the frame position. Callers pass a dynamically uniform
		// index (the pass's constant or a shader loop counter), so one fetch serves any frame count. A single
		// frame keeps a plain sampler, which compiles faster.
		const std::string texture = id + (count > 1 ? "_t[k]" : "_t");
		out += "uniform " + sampler + " " + id + "_t" + (count > 1 ? "[" + k + "]" : std::string()) + ";\n";
		out += "uniform vec2 " + id + "_map[" + k + "];\n";
		out += "uniform vec3 " + id + "_int[" + k + "];\n";
		out += "uniform vec4 " + id + "_border;\n";
		std::string fn = "vec4 " + id + "_fetch(vec3 t, int i) { int k = clamp(i, 0, " + std::to_string(count - 1) + "); vec4 v; ";
		if (info.isOffset)
		{
			out += "uniform ivec3 " + id + "_off;\nuniform ivec3 " + id + "_ext;\nuniform ivec3 " + id + "_axes;\nuniform vec3 " + id + "_size[" + k + "];\n";
			fn += "ivec3 p = ivec3(floor(t * vec3(" + id + "_ext))) + " + id + "_off; ivec3 q = ivec3(p[" + id + "_axes.x], p[" + id + "_axes.y], p[" + id +
				  "_axes.z]); ivec3 s = ivec3(" + id + "_size[k]); ";
			if (info.wrap == Wrap::ClampToBorder)
				fn += "if (any(lessThan(q, ivec3(0))) || any(greaterThanEqual(q, s))) return " + id + "_border; ";
			fn += "q = clamp(q, ivec3(0), s - ivec3(1)); ";
			fn += "v = texelFetch(" + texture + ", " + ivec + ", 0); ";
		}
		else
		{
			if (info.wrap == Wrap::ClampToBorder)
				fn += "if (any(lessThan(" + coord + ", " + (is3D ? "vec3" : std::string("vec2")) + "(0.0))) || any(greaterThan(" + coord + ", " +
					  (is3D ? "vec3" : std::string("vec2")) + "(1.0)))) return " + id + "_border; ";
			fn += "v = texture(" + texture + ", " + coord + "); ";
		}
		// Integer images read without interpolation are brought back to their stored integers first, so
		// that comparisons with exact values agree with the CPU (n · 255 in float misses 6 by an ulp).
		if (readsOriginalValues(info, indices))
			fn += "return v; }\n";
		else
		{
			fn += "if (" + id + "_int[k].z > 0.5) v = round(v * " + id + "_int[k].x + " + id + "_int[k].y); ";
			fn += "return v * " + id + "_map[k].x + " + id + "_map[k].y; }\n";
		}
		out += fn;
	}

	void declareLeafVariable(std::string& out, const std::string& id, const std::string& type)
	{
		static const char* swizzles[] = {".x", ".xy", ".xyz", ""};
		out += type + " " + id + " = " + id + "_fetch(texCoord, index)" + swizzles[glslTypeSize(type) - 1] + ";\n";
	}

	int bindLeaf(GL::Program& program, const LeafGlInfo& info, const std::string& name, const std::vector<int>& indices)
	{
		const size_t count = leafTextureCount(info, indices);
		std::vector<Eigen::Vector2f> maps;
		std::vector<Eigen::Vector3f> integers;
		std::vector<Eigen::Vector3f> sizes;
		std::vector<const GlImage*> textures;
		int n = 0;
		for (size_t i = 0; i < count; ++i)
		{
			const SharedImage* image = leafImage(info, indices, i);
			const GlImage* gl = gpuImageFor(image);
			if (!gl || !gl->isValid())
				throw std::runtime_error("an operand image has no GPU copy");
			// Sampling settings are texture state; the border is applied in the shader (in values as given).
			auto* mutableGl = const_cast<GlImage*>(gl);
			mutableGl->setMagFilter(int(info.magFilter));
			mutableGl->setMinFilter(int(info.magFilter));
			mutableGl->setWrap(int(Wrap::ClampToEdge));
			textures.push_back(gl);
			++n;
			const ImageDescriptor& d = image->descriptor();
			const TexelMapping m = texelMapping(info, d);
			integers.push_back(m.integer);
			maps.push_back(m.map);
			sizes.emplace_back(float(d.width), float(d.height), float(d.slices));
		}
		if (textures.size() == 1)
			program.setArgument(name + "_t", *textures.front());
		else
			program.setArgument(name + "_t", textures);
		program.setArgument(name + "_map", maps);
		program.setArgument(name + "_int", integers);
		n += 1;
		program.setArgument(name + "_border", Eigen::Vector4f(info.border[0], info.border[1], info.border[2], info.border[3]));
		n += 2;
		if (info.isOffset)
		{
			Eigen::Vector3i ext(info.extent[0], info.extent[1], info.extent[2]);
			if (ext.minCoeff() <= 0 && !sizes.empty())
				ext = sizes.front().cast<int>();
			program.setArgument(name + "_off", Eigen::Vector3i(info.offset[0], info.offset[1], info.offset[2]));
			program.setArgument(name + "_ext", ext);
			program.setArgument(name + "_axes", Eigen::Vector3i(info.axisOrder[0], info.axisOrder[1], info.axisOrder[2]));
			program.setArgument(name + "_size", sizes);
			n += 4;
		}
		return n;
	}

	bool assignGl(const GlExprInterface& target, const GlExprInterface& expr, const std::vector<size_t>* channels)
	{
		++g_attempts;
		// Pool threads never touch GL, and without a context there is nothing to draw with: both decline
		// before any GL call.
		if (isPoolThread() || !GL::hasCurrentContext())
		{
			++g_declined;
			return false;
		}
		LeafGlInfo out;
		std::string why = gpuObstacle(expr, false);
		if (why.empty() && (!target.leafInfo(out) || !out.image || out.typed || out.isOffset))
			why = "the target is not a GPU image";
		SharedImage* image = const_cast<SharedImage*>(out.image);
		if (why.empty())
		{
			const ImageDescriptor& d = image->descriptor();
			// 32-bit integers pass through 24-bit floats on the GPU: only the CPU stores them exactly.
			if (!GlImage::hasGpuForm(d.pixelType) || d.pixelType == PixelType::Int || d.pixelType == PixelType::UInt || d.channels < 1 || d.channels > 4)
				why = "the target's pixel type or channels have no exact GPU form";
			else if (channels)
			{
				const ExprInterface* e = expr.exprInterface();
				const int valueChannels = e ? e->imgDesc().channels : 0;
				if (channels->empty() || int(channels->size()) != valueChannels)
					why = "the channel list does not match the expression's channels";
				for (size_t c : *channels)
					if (c >= size_t(d.channels))
						why = "a listed channel is beyond the target's channels";
			}
		}
		if (!why.empty())
		{
			++g_declined;
			LOG_DEBUG("ImageMath", "GPU evaluation declined: " << why);
			return false;
		}
		try
		{
			GlImage* gl = image->gl();
			if (!gl || !gl->isValid())
				throw std::runtime_error("the target has no GPU copy");
			// An in-place update reads what it writes: read from a copy of the target's texture instead.
			std::unordered_map<const SharedImage*, const GlImage*> substitutes;
			std::unique_ptr<GlImage> copy;
			for (const SharedImage* read : readImages(expr))
				if (read == image && !copy)
				{
					copy = gl->clone();
					if (!copy)
						throw std::runtime_error("the target texture could not be copied");
					substitutes[image] = copy.get();
				}
			SubstituteScope scope(substitutes);
			const ImageDescriptor& d = image->descriptor();
			double typeShift = 0.0, typeScale = 1.0;
			GlUtils::typeNormalization(d, typeShift, typeScale);
			// stored = (v + shift) * scale, unless the target takes stored values as they are.
			OutputMapping m;
			m.scale = float(out.storageValues ? 1.0 : d.scale);
			m.shift = float(out.storageValues ? 0.0 : d.shift * d.scale);
			m.typeScale = float(typeScale);
			m.typeShift = float(typeShift);
			m.integer = typeScale != 1.0;
			m.low = float(typeShift);
			m.range = float(typeScale + 1.0);
			renderInto(expr, *gl, {0}, m, channels);
			image->setDirtyGl();
		}
		catch (const std::exception& e)
		{
			++g_declined;
			LOG_WARN("ImageMath", "GPU evaluation failed, the CPU path is tried: " << e.what());
			return false;
		}
		++g_rendered;
		return true;
	}

	bool ReductionWrapperGl::reduceGl(Eigen::VectorXd& result, std::vector<Eigen::Vector4i>* positions) const
	{
		if (isPoolThread() || !GL::hasCurrentContext())
			return false;
		const auto* self = dynamic_cast<const ReductionWrapperBase*>(this);
		if (!self)
			return false;
		const GlExprInterface& expr = self->operandGl();
		const ExprInterface* e = expr.exprInterface();
		if (!e || !gpuObstacle(expr, false).empty())
			return false;
		// Whole sets are split frame by frame by the set routine; here only single images are taken.
		std::vector<const GlExprInterface*> nodes;
		collect(expr, nodes);
		for (const GlExprInterface* n : nodes)
		{
			LeafGlInfo info;
			if (n->leafInfo(info) && info.set && info.set->size() > 1)
				return false;
		}
		if (e->deviceStrategy() == DeviceStrategy::Any && !anyGpuCopy(expr))
			return false;
		const ImageDescriptor d = e->imgDesc();
		const int C = d.channels;
		if (C < 1 || C > 4 || d.width < 1 || d.height < 1 || d.slices < 1 || d.dimension() == 1)
			return false;
		const ImgOps::BinaryImgOpGl& op = self->opGl();
		const bool isSum = dynamic_cast<const ImgOps::add*>(&op) != nullptr;
		const bool isProduct = dynamic_cast<const ImgOps::mult*>(&op) != nullptr;
		const bool isMax = dynamic_cast<const ImgOps::max*>(&op) != nullptr;
		const bool isMin = dynamic_cast<const ImgOps::min*>(&op) != nullptr;
		if (!isSum && !isProduct && !isMax && !isMin)
			return false;
		try
		{
			GlImage values(PixelType::Float, d.width, d.height, d.slices, 4, GL_RGBA32F, nullptr);
			if (!values.isValid())
				return false;
			renderInto(expr, values, {0}, OutputMapping());
			TypedImage<float> host(ImageDescriptor(PixelType::Float, d.width, d.height, d.slices, 4));
			if (!values.download(host))
				return false;
			const float* data = host.pointer();
			const int64_t N = int64_t(d.width) * d.height * d.slices;
			result = Eigen::VectorXd::Zero(C);
			if (positions)
				positions->assign(size_t(C), Eigen::Vector4i(-1, -1, -1, -1));
			for (int c = 0; c < C; ++c)
			{
				if (isSum || isProduct)
				{
					double acc = isSum ? 0.0 : 1.0;
					for (int64_t i = 0; i < N; ++i)
						acc = isSum ? acc + double(data[i * 4 + c]) : acc * double(data[i * 4 + c]);
					result[c] = acc;
					continue;
				}
				// NaN never wins, as on the CPU.
				double best = isMax ? -DBL_MAX : DBL_MAX;
				int64_t where = -1;
				for (int64_t i = 0; i < N; ++i)
				{
					const double v = double(data[i * 4 + c]);
					if (v != v)
						continue;
					if (where < 0 || (isMax ? v > best : v < best))
					{
						best = v;
						where = i;
					}
				}
				result[c] = best;
				if (positions && where >= 0)
					(*positions)[size_t(c)] = Eigen::Vector4i(int(where % d.width), int((where / d.width) % d.height),
						int(where / (int64_t(d.width) * d.height)), 0);
			}
		}
		catch (const std::exception& ex)
		{
			LOG_WARN("ImageMath", "GPU reduction failed, the CPU path is tried: " << ex.what());
			return false;
		}
		++g_reductions;
		return true;
	}
}
