#pragma once

#include "host/imagemath/DeviceStrategy.h"

#include <cstddef>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace Ostrelan::GL
{
	class Program;
}

namespace Ostrelan
{
	class SharedImage;
	class SharedImageSet;
}

namespace Ostrelan::ImageMath
{
	class ExprInterface;
}

namespace Ostrelan::ImageMath::internal
{
	/// Identity of an expression input while a tree is named for a GPU program: inputs with equal
	/// identities share one GLSL name, declared and bound once.
	struct TaggingIndex
	{
		const void* address = nullptr;
		const std::type_info* type = nullptr;
		bool useType = false;

		TaggingIndex() = default;
		explicit TaggingIndex(const void* a) : address(a) {}
		TaggingIndex(const void* a, const std::type_info& t) : address(a), type(&t), useType(true) {}

		bool operator==(const TaggingIndex& o) const;
		/// The address itself, or with useType the 64-bit hash_combine of the address and the type's hash.
		size_t hash() const;
	};
}

template <>
struct std::hash<Ostrelan::ImageMath::internal::TaggingIndex>
{
	size_t operator()(const Ostrelan::ImageMath::internal::TaggingIndex& t) const { return t.hash(); }
};

namespace Ostrelan::ImageMath::internal
{
	/// What the GPU side needs to read (or write) an image leaf: its image or set, its sampling settings and,
	/// for offset leaves, the shifted view. Filled by the leaves; other nodes have none.
	struct LeafGlInfo
	{
		const SharedImage* image = nullptr;
		const SharedImageSet* set = nullptr;
		/// A leaf over a CPU-only typed image: it cannot be read on the GPU.
		bool typed = false;
		bool isOffset = false;
		bool storageValues = false;
		MagFilter magFilter = MagFilter::Nearest;
		Wrap wrap = Wrap::ClampToEdge;
		float border[4] = {0.f, 0.f, 0.f, 0.f};
		int offset[3] = {0, 0, 0};
		int extent[3] = {0, 0, 0};
		int axisOrder[3] = {0, 1, 2};
	};

	using TagMap = std::unordered_map<TaggingIndex, const void*>;
	using CounterMap = std::unordered_map<std::type_index, int>;

	/// The GPU side of an expression node: its GLSL text, the naming of its inputs, the declarations and
	/// bindings of its uniforms, its children and the sampling settings of image leaves.
	class GlExprInterface
	{
	public:
		virtual ~GlExprInterface() = default;
		/// GLSL text of the sub-tree; with tag set the sub-tree is named first (with an empty prefix).
		virtual std::string evalString(bool tag) const = 0;
		/// Gives every name-carrying node of the sub-tree its GLSL name. Names are mutable caches of the last
		/// pass, so this is a const operation that writes them.
		virtual void tagAndAssignNames(TagMap& tags, CounterMap& counters, const std::string& prefix) const = 0;
		virtual void getUniformDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const = 0;
		virtual void getVariableDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const = 0;
		/// Sets the sub-tree's uniforms and textures on a program; returns how many were set.
		virtual int setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const = 0;
		virtual std::vector<const GlExprInterface*> children() const = 0;
		virtual std::vector<GlExprInterface*> children() = 0;
		/// Sampling settings; only image leaves hold them. True when a value changed.
		virtual bool setMagFilter(MagFilter) { return false; }
		virtual bool setWrap(Wrap) { return false; }
		/// The CPU side of the same node.
		virtual const ExprInterface* exprInterface() const = 0;
		/// GLSL type of the node's text: "float" or "vecN" by its channel count unless the node says otherwise
		/// (int constants, integer casts).
		virtual std::string glslType() const;
		/// Image leaves describe what they read; other nodes return false.
		virtual bool leafInfo(LeafGlInfo&) const { return false; }

		/// Applies setMagFilter to every node of the tree; true when some node changed.
		bool setMagFilterRecursive(MagFilter filter);
	};

	/// Runs the naming pass over the tree below root with fresh maps.
	void tagAndAssignNamesHelper(const GlExprInterface& root, const std::string& prefix);
	/// The naming step of a node that declares uniforms: the first node of a key in a pass gets
	/// prefix + baseName + a counter (counted per counterKey) and owns the declarations; later nodes of the
	/// same key share its name and own nothing; the same node reached again keeps what its first visit gave
	/// it. identifier and owner are the node's own fields.
	void claimTaggedName(TagMap& tags, CounterMap& counters, const TaggingIndex& key, std::type_index counterKey,
						 const std::string& prefix, const std::string& baseName, std::string& identifier, bool& owner);
	/// "float" for one channel (and fewer), "vec2" ... "vec4" for more.
	std::string glslFloatType(int channels);
	/// Channel count (1 to 4) of a GLSL type name such as "float", "ivec3" or "vec4".
	int glslTypeSize(const std::string& type);
	/// text converted to the GLSL type to (unchanged when from equals to): scalars broadcast, longer vectors
	/// give their leading components, shorter ones are padded with zeros.
	std::string glslConvert(const std::string& text, const std::string& from, const std::string& to);
}
