#pragma once

#include "host/imagemath/GlExprInterface.h"

#include <string>
#include <typeindex>
#include <vector>

namespace Ostrelan::ImageMath::internal
{
	/// Sets a scalar uniform on a program; false when the program cannot take it.
	bool bindScalarUniform(GL::Program& program, const std::string& name, int value);
	bool bindScalarUniform(GL::Program& program, const std::string& name, float value);
	bool bindScalarUniform(GL::Program& program, const std::string& name, double value);
	/// Sets a vector uniform (2 to 4 values; as ints when asInt).
	bool bindVectorUniform(GL::Program& program, const std::string& name, const std::vector<double>& values, bool asInt);

	/// Offers an expression to the GPU evaluator for a target leaf. False when it declines: no current GL
	/// context, a pool thread, or a tree the GPU path cannot take; then nothing has been written. With a
	/// channel list, value channel j goes to target channel channels[j] and the colour mask keeps every
	/// other channel of the target as it was (target channels 0 to 3 only).
	bool assignGl(const GlExprInterface& target, const GlExprInterface& expr, const std::vector<size_t>* channels = nullptr);

	/// text with every occurrence of from replaced by to.
	std::string replaceAllCopy(const std::string& text, const std::string& from, const std::string& to);
	/// The name under which an input named with namingPrefix is bound with bindingPrefix: the leading naming
	/// prefix is exchanged for the binding prefix (an empty naming prefix is simply preceded by it). Only a
	/// leading prefix is replaced, so the result is always a name that a program named with bindingPrefix
	/// declares.
	std::string bindingName(const std::string& identifier, const std::string& namingPrefix, const std::string& bindingPrefix);

	/// The GPU side of an image leaf (defined with the GLSL evaluator): the uniforms and the read function of
	/// a leaf named id, for the frames of a pass; its local value; its bindings (textures, value mapping).
	void declareLeafUniforms(std::string& out, const LeafGlInfo& info, const std::string& id, const std::vector<int>& indices);
	void declareLeafVariable(std::string& out, const std::string& id, const std::string& type);
	int bindLeaf(GL::Program& program, const LeafGlInfo& info, const std::string& name, const std::vector<int>& indices);

	/// The type under which a constant kind counts its names in a naming pass: its own, unless it declares
	/// another (constants that refer to a value count with the constants that hold one of the same type).
	template <typename S>
	struct ScalarCounterKey
	{
		using type = S;
	};

	/// GL side of a constant: a uniform named prefix + "scalar" + type name + a counter per type and pass.
	/// S provides valueAddress(), value(), typeName() and glslType().
	template <typename S>
	class ScalarGl : public GlExprInterface
	{
	public:
		std::string evalString(bool tag) const override
		{
			if (tag)
				tagAndAssignNamesHelper(*this, "");
			return m_identifier;
		}

		void tagAndAssignNames(TagMap& tags, CounterMap& counters, const std::string& prefix) const override
		{
			m_prefix = prefix;
			claimTaggedName(tags, counters, TaggingIndex(self().valueAddress()),
							std::type_index(typeid(typename ScalarCounterKey<S>::type)), prefix,
							std::string("scalar") + S::typeName(), m_identifier, m_uniformOwner);
		}

		void getUniformDefinitionList(std::string& out, const std::vector<int>&, const std::string&) const override
		{
			if (m_uniformOwner)
				out += "uniform " + std::string(S::glslUniformType()) + " " + m_identifier + ";\n";
		}

		void getVariableDefinitionList(std::string&, const std::vector<int>&, const std::string&) const override {}

		int setArguments(GL::Program& program, const std::vector<int>&, const std::string& prefix) const override
		{
			if (!m_uniformOwner)
				return 0;
			return bindScalarUniform(program, bindingName(m_identifier, m_prefix, prefix), self().value()) ? 1 : 0;
		}

		std::string glslType() const override { return S::glslUniformType(); }

		std::vector<const GlExprInterface*> children() const override { return {}; }
		std::vector<GlExprInterface*> children() override { return {}; }

		const std::string& identifier() const { return m_identifier; }
		const std::string& namePrefix() const { return m_prefix; }
		bool isUniformOwner() const { return m_uniformOwner; }

	private:
		const S& self() const { return static_cast<const S&>(*this); }

		mutable std::string m_identifier = "uninitialized";
		mutable std::string m_prefix;
		mutable bool m_uniformOwner = false;
	};

	/// Counter key shared by every image leaf kind in a naming pass.
	struct ArrayGlCounterTag
	{
	};

	/// GL side of an image leaf. Its text is its identifier, which the naming pass derives from the image
	/// (or set) the leaf reads, so leaves over different images never print the same text; offset leaves are
	/// named one by one, because two offsets into one image are different values. The identifier is a local
	/// value of the generated function, read through the leaf's own uniforms (prefixed with the identifier).
	/// Leaf provides sourceAddress(), imgDesc() and fillLeafInfo().
	template <typename Leaf>
	class ArrayGl : public GlExprInterface
	{
	public:
		ArrayGl() = default;
		/// A copy is named afresh.
		ArrayGl(const ArrayGl&) : GlExprInterface() {}
		ArrayGl& operator=(const ArrayGl&) = delete;

		std::string evalString(bool tag) const override
		{
			if (tag)
				tagAndAssignNamesHelper(*this, "");
			return m_identifier;
		}

		void tagAndAssignNames(TagMap& tags, CounterMap& counters, const std::string& prefix) const override
		{
			m_prefix = prefix;
			const TaggingIndex key = Leaf::isOffset ? TaggingIndex(static_cast<const void*>(this))
													: TaggingIndex(leaf().sourceAddress(), typeid(Leaf));
			// One counter for every image leaf kind, so that two leaves of a pass never share a name.
			claimTaggedName(tags, counters, key, std::type_index(typeid(ArrayGlCounterTag)), prefix, "image", m_identifier,
							m_owner);
		}

		void getUniformDefinitionList(std::string& out, const std::vector<int>& indices, const std::string&) const override
		{
			if (m_owner)
				declareLeafUniforms(out, info(), m_identifier, indices);
		}
		void getVariableDefinitionList(std::string& out, const std::vector<int>&, const std::string&) const override
		{
			if (m_owner)
				declareLeafVariable(out, m_identifier, glslType());
		}
		int setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const override
		{
			if (!m_owner)
				return 0;
			return bindLeaf(program, info(), bindingName(m_identifier, m_prefix, prefix), indices);
		}
		std::vector<const GlExprInterface*> children() const override { return {}; }
		std::vector<GlExprInterface*> children() override { return {}; }
		bool leafInfo(LeafGlInfo& out) const override
		{
			out = info();
			return true;
		}

		const std::string& identifier() const { return m_identifier; }

		/// GPU evaluation of an expression into this leaf's image; false when declined (nothing written).
		bool assignGl(const GlExprInterface& expr, const std::vector<size_t>* channels = nullptr)
		{
			return internal::assignGl(*this, expr, channels);
		}

	private:
		const Leaf& leaf() const { return static_cast<const Leaf&>(*this); }
		LeafGlInfo info() const
		{
			LeafGlInfo i;
			leaf().fillLeafInfo(i);
			return i;
		}

		mutable std::string m_identifier = "uninitialized";
		mutable std::string m_prefix;
		mutable bool m_owner = false;
	};
}
