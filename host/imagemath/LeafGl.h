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

	/// Offers an expression to the GPU evaluator for a target leaf. False when it declines: no current GL
	/// context, a pool thread, or a tree the GPU path cannot take; then nothing has been written.
	bool assignGl(const GlExprInterface& target, const GlExprInterface& expr);

	/// text with every occurrence of from replaced by to.
	std::string replaceAllCopy(const std::string& text, const std::string& from, const std::string& to);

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
			const TaggingIndex key(self().valueAddress());
			const auto it = tags.find(key);
			if (it != tags.end())
			{
				m_identifier = *static_cast<const std::string*>(it->second);
				m_uniformOwner = false;
				return;
			}
			m_uniformOwner = true;
			int& n = counters[std::type_index(typeid(S))];
			m_identifier = prefix + "scalar" + S::typeName() + std::to_string(n);
			++n;
			tags[key] = &m_identifier;
		}

		void getUniformDefinitionList(std::string& out, const std::vector<int>&, const std::string&) const override
		{
			if (m_uniformOwner)
				out += "uniform " + std::string(S::glslType()) + " " + m_identifier + ";\n";
		}

		void getVariableDefinitionList(std::string&, const std::vector<int>&, const std::string&) const override {}

		int setArguments(GL::Program& program, const std::vector<int>&, const std::string& prefix) const override
		{
			if (!m_uniformOwner)
				return 0;
			const std::string name = m_prefix.empty() ? prefix + m_identifier : replaceAllCopy(m_identifier, m_prefix, prefix);
			return bindScalarUniform(program, name, self().value()) ? 1 : 0;
		}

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

	/// GL side of an image leaf. Its text is its identifier, which the naming pass derives from the image
	/// (or set) the leaf reads, so leaves over different images never print the same text.
	/// Leaf provides sourceAddress().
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
			const TaggingIndex key(static_cast<const Leaf&>(*this).sourceAddress(), typeid(Leaf));
			const auto it = tags.find(key);
			if (it != tags.end())
			{
				m_identifier = *static_cast<const std::string*>(it->second);
				m_owner = false;
				return;
			}
			m_owner = true;
			int& n = counters[std::type_index(typeid(Leaf))];
			m_identifier = prefix + "image" + std::to_string(n);
			++n;
			tags[key] = &m_identifier;
		}

		void getUniformDefinitionList(std::string&, const std::vector<int>&, const std::string&) const override {}
		void getVariableDefinitionList(std::string&, const std::vector<int>&, const std::string&) const override {}
		int setArguments(GL::Program&, const std::vector<int>&, const std::string&) const override { return 0; }
		std::vector<const GlExprInterface*> children() const override { return {}; }
		std::vector<GlExprInterface*> children() override { return {}; }

		const std::string& identifier() const { return m_identifier; }

		/// GPU evaluation of an expression into this leaf's image; false when declined (nothing written).
		bool assignGl(const GlExprInterface& expr) { return internal::assignGl(*this, expr); }

	private:
		mutable std::string m_identifier = "uninitialized";
		mutable bool m_owner = false;
	};
}
