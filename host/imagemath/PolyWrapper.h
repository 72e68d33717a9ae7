/*
 * Hides the static type of an expression tree behind ExprBase, so that code can hold, copy, bind
 * and evaluate a tree without knowing its template type. Descriptions and GL calls go straight to
 * the held node, while evaluation hands the node to assignInto. Binding a Variable or fixing a
 * frame yields a tree of another type, which is returned in a new wrapper. The constants
 * X::hasVariable and X::kind decide at compile time which operations a tree supports, so a
 * Variable must be bound before evaluation.
 */
#pragma once

#include "host/core/Log.h"
#include "host/imagemath/Array.h"
#include "host/imagemath/Assignment.h"
#include "host/imagemath/ExprBase.h"

#include <memory>
#include <string>

namespace Ostrelan::ImageMath::internal
{
	/// Type erasure of a tree X: an ExprBase that forwards its description, its GL side and its evaluation to
	/// the copy of X that it holds.
	template <typename X>
	class PolyWrapper : public ExprBase, public ExprInterface, public GlExprInterface
	{
	public:
		// Decides the permitted targets: 0 evaluates into an image set or a single image, 1 only
		// into a single image, 2 only into an image set.
		static constexpr int kind = X::kind;

		explicit PolyWrapper(const X& node) : m_node(node) {}
		PolyWrapper(const PolyWrapper& o) : ExprBase(o), ExprInterface(o), GlExprInterface(o), m_node(o.m_node) {}
		PolyWrapper& operator=(const PolyWrapper&) = delete;

		const X& node() const { return m_node; }

		// ExprBase
		std::unique_ptr<ExprBase> clone() const override { return std::make_unique<PolyWrapper>(m_node); }
		std::unique_ptr<ExprBase> substituteVariable(const SharedImageSet* set) const override
		{
			if constexpr (X::hasVariable)
			{
				const auto bound = m_node.bindVariable(Array<const SharedImageSet>(set));
				// decltype(bound) is a const type, so decay_t strips the const before it becomes
				// the new wrapper's X.
				return std::make_unique<PolyWrapper<std::decay_t<decltype(bound)>>>(bound);
			}
			else
				return clone();
		}
		// A tree without a Variable gives nullptr here, whereas the image set overload gives a
		// clone, so test the result before using it.
		std::unique_ptr<ExprBase> substituteVariable(const SharedImage* image) const override
		{
			if constexpr (X::hasVariable)
			{
				const auto bound = m_node.bindVariable(Array<const SharedImage>(image));
				return std::make_unique<PolyWrapper<std::decay_t<decltype(bound)>>>(bound);
			}
			else
				return nullptr;
		}
		std::unique_ptr<ExprBase> convertToSharedImgExpr(size_t frame) const override
		{
			// Trees without images still have a view: leaves that read per-frame data (projective weights)
			// fix their frame in it.
			if constexpr (X::kind == 2 || X::kind == 0)
			{
				// The frame number is narrowed to int and not range-checked here.
				const auto view = m_node.atFrame(static_cast<int>(frame));
				return std::make_unique<PolyWrapper<std::decay_t<decltype(view)>>>(view);
			}
			else
				return clone();
		}
		int exprKind() const override { return X::kind; }
		// Drops the success flag; a caller that needs the outcome uses tryEvalInto.
		void evalInto(Array<SharedImageSet>& target) const override { (void)tryEvalInto(target); }
		void evalInto(Array<SharedImage>& target) const override { (void)tryEvalInto(target); }
		bool tryEvalInto(Array<SharedImageSet>& target) const override
		{
			// These must stay compile-time branches: a plain if would instantiate assignInto for
			// unsupported trees too. The Variable test comes first, so an unbound tree of kind 1
			// reports the missing binding, not its kind.
			if constexpr (X::hasVariable)
			{
				LOG_ERROR("ImageMath", "Cannot evaluate an expression whose Variable is not bound; the target is left unchanged.");
				return false;
			}
			else if constexpr (X::kind != 1)
				return internal::assignInto(target, m_node);
			else
			{
				LOG_ERROR("ImageMath", "An expression over single images cannot be evaluated into an image set; the target is left unchanged.");
				return false;
			}
		}
		bool tryEvalInto(Array<SharedImage>& target) const override
		{
			if constexpr (X::hasVariable)
			{
				LOG_ERROR("ImageMath", "Cannot evaluate an expression whose Variable is not bound; the target is left unchanged.");
				return false;
			}
			else if constexpr (X::kind != 2)
				return internal::assignInto(target, m_node);
			else
			{
				LOG_ERROR("ImageMath", "An expression over image sets cannot be evaluated into a single image; the target is left unchanged.");
				return false;
			}
		}

		// ExprInterface
		ImageDescriptor imgDesc() const override { return m_node.imgDesc(); }
		int numImgs() const override { return m_node.numImgs(); }
		DeviceStrategy deviceStrategy() const override { return m_node.deviceStrategy(); }

		// GlExprInterface: names are assigned once, from the wrapper.
		std::string evalString(bool tag) const override
		{
			if (tag)
				tagAndAssignNamesHelper(*this, "");
			// Passes false because the names were just assigned through the wrapper; true would
			// ask the node to assign them again.
			return m_node.evalString(false);
		}
		void tagAndAssignNames(TagMap& tags, CounterMap& counters, const std::string& prefix) const override
		{
			m_node.tagAndAssignNames(tags, counters, prefix);
		}
		void getUniformDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const override
		{
			m_node.getUniformDefinitionList(out, indices, prefix);
		}
		void getVariableDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const override
		{
			m_node.getVariableDefinitionList(out, indices, prefix);
		}
		int setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const override
		{
			return m_node.setArguments(program, indices, prefix);
		}
		// The pointer refers to the member node, so it is valid only while this wrapper lives.
		std::vector<const GlExprInterface*> children() const override { return {&m_node}; }
		std::vector<GlExprInterface*> children() override { return {&m_node}; }
		const ExprInterface* exprInterface() const override { return this; }
		std::string glslType() const override { return m_node.glslType(); }

	private:
		const ExprInterface& erasedExprInterface() const override { return *this; }
		const GlExprInterface& erasedGlExprInterface() const override { return *this; }
		GlExprInterface& erasedGlExprInterface() override { return *this; }

		// Held by value: clone() runs X's copy constructor, which determines how deep the copy
		// goes.
		X m_node;
	};
}
