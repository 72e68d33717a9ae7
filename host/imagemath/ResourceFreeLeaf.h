#pragma once

#include "host/imagemath/ExprBaseTpl.h"
#include "host/imagemath/ExprInterface.h"
#include "host/imagemath/GlExprInterface.h"

#include <string>
#include <vector>

namespace Ostrelan::ImageMath::internal
{
	/// The common part of leaves that hold no image and no uniform of their own (a GLSL text, a stash's
	/// value): no frames, any device, nothing to declare or bind in a shader, and every form of the tree
	/// (typed, per frame, bound) is the leaf itself. D supplies imgDesc, evalString, cpuReady and valueAt.
	template <typename D>
	class ResourceFreeLeaf : public ExprInterface, public GlExprInterface, public ExprBaseTpl<D>
	{
	public:
		static constexpr int kind = 0;
		static constexpr bool isDynamic = false;
		static constexpr bool hasVariable = false;

		int numImgs() const override { return 0; }
		DeviceStrategy deviceStrategy() const override { return DeviceStrategy::Any; }

		void tagAndAssignNames(TagMap&, CounterMap&, const std::string&) const override {}
		void getUniformDefinitionList(std::string&, const std::vector<int>&, const std::string&) const override {}
		void getVariableDefinitionList(std::string&, const std::vector<int>&, const std::string&) const override {}
		int setArguments(GL::Program&, const std::vector<int>&, const std::string&) const override { return 0; }
		std::vector<const GlExprInterface*> children() const override { return {}; }
		std::vector<GlExprInterface*> children() override { return {}; }
		const ExprInterface* exprInterface() const override { return this; }

		template <typename U>
		D toTyped() const { return self(); }
		template <typename U>
		D asTyped() const { return self(); }
		D atFrame(int) const { return self(); }
		D convertToSharedImgExpr(size_t) const { return self(); }
		template <typename L>
		D bindVariable(const L&) const { return self(); }
		template <typename F>
		void visitLeaves(F&&) const {}

	protected:
		ResourceFreeLeaf() = default;
		ResourceFreeLeaf(const ResourceFreeLeaf&) = default;
		ResourceFreeLeaf& operator=(const ResourceFreeLeaf&) = delete;
		~ResourceFreeLeaf() = default;

	private:
		const D& self() const { return static_cast<const D&>(*this); }
	};
}
