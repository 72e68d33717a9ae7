/*
 * Names the inputs of an expression tree for GLSL and converts expression text between GLSL types.
 * A naming pass starts from empty maps, and nodes claim names in it through claimTaggedName, where
 * equal TaggingIndex keys lead to one shared name. The names stay in the nodes, so a pass with
 * another prefix overwrites them.
 */
#include "host/imagemath/GlExprInterface.h"

#include "host/imagemath/ExprInterface.h"

#include <algorithm>
#include <cstdint>

namespace Ostrelan::ImageMath::internal
{
	bool TaggingIndex::operator==(const TaggingIndex& o) const
	{
		if (address != o.address || useType != o.useType)
			return false;
		// Compares the type_info objects by value, not by pointer; useType therefore requires a
		// non-null type.
		return !useType || *type == *o.type;
	}

	size_t TaggingIndex::hash() const
	{
		const uint64_t a = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address));
		if (!useType)
			return static_cast<size_t>(a);
		const uint64_t m = 0xc6a4a7935bd1e995ULL;
		uint64_t k = static_cast<uint64_t>(type->hash_code()) * m;
		k = (k ^ (k >> 47)) * m;
		return static_cast<size_t>((a ^ k) * m + 0xe6546b64ULL);
	}

	bool GlExprInterface::setMagFilterRecursive(MagFilter filter)
	{
		bool changed = setMagFilter(filter);
		// The recursive call stands left of the ||, so a change found earlier cannot short-circuit
		// it and leave later children unset.
		for (GlExprInterface* c : children())
			changed = c->setMagFilterRecursive(filter) || changed;
		return changed;
	}

	void claimTaggedName(TagMap& tags, CounterMap& counters, const TaggingIndex& key, std::type_index counterKey,
						 const std::string& prefix, const std::string& baseName, std::string& identifier, bool& owner)
	{
		// The map holds the address of the first claimant's identifier. A node that finds its own
		// address keeps its ownership; otherwise a second visit would drop its declarations.
		const auto it = tags.find(key);
		if (it != tags.end() && it->second == &identifier)
			return;
		if (it != tags.end())
		{
			identifier = *static_cast<const std::string*>(it->second);
			owner = false;
			return;
		}
		owner = true;
		// A new counter starts at 0, so prefix "p_" and base "img" give p_img0, then p_img1.
		int& n = counters[counterKey];
		identifier = prefix + baseName + std::to_string(n);
		++n;
		tags[key] = &identifier;
	}

	void tagAndAssignNamesHelper(const GlExprInterface& root, const std::string& prefix)
	{
		TagMap tags;
		CounterMap counters;
		root.tagAndAssignNames(tags, counters, prefix);
	}

	std::string GlExprInterface::glslType() const
	{
		const ExprInterface* e = exprInterface();
		return glslFloatType(e ? e->imgDesc().channels : 1);
	}

	std::string glslFloatType(int channels)
	{
		channels = std::clamp(channels, 1, 4);
		return channels == 1 ? "float" : "vec" + std::to_string(channels);
	}

	int glslTypeSize(const std::string& type)
	{
		if (!type.empty() && type.back() >= '2' && type.back() <= '4' && type.find("vec") != std::string::npos)
			return type.back() - '0';
		return 1;
	}

	std::string glslConvert(const std::string& text, const std::string& from, const std::string& to)
	{
		if (from == to)
			return text;
		const int n = glslTypeSize(from), m = glslTypeSize(to);
		// A GLSL constructor repeats a lone scalar and drops surplus components, so only a shorter
		// vector needs padding.
		if (n >= m || n == 1)
			return to + "(" + text + ")";
		// A shorter vector: convert its components, then pad.
		std::string base = to.substr(0, to.size() - 1);
		// For example, text t from vec2 to vec4 becomes vec4(vec2(t), 0.0, 0.0).
		std::string padded = to + "(" + base + std::to_string(n) + "(" + text + ")";
		const std::string zero = to[0] == 'i' ? "0" : (to[0] == 'u' ? "0u" : (to[0] == 'b' ? "false" : "0.0"));
		for (int k = n; k < m; ++k)
			padded += ", " + zero;
		return padded + ")";
	}
}
