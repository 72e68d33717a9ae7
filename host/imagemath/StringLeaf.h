#pragma once

#include "host/imagemath/ExprBaseTpl.h"
#include "host/imagemath/ExprInterface.h"
#include "host/imagemath/GlExprInterface.h"

#include <string>

namespace Ostrelan::ImageMath
{
	/// A leaf whose GLSL form is a fixed text (which may use the generated shader's `tc` and `index`), with a
	/// channel count. It reports pixel type double, 0 x 0 x 0 and may run anywhere, but it has no CPU value:
	/// a CPU evaluation of a tree holding it fails with a clear message.
	class StringLeaf : public ExprInterface, public internal::GlExprInterface, public ExprBaseTpl<StringLeaf>
	{
	public:
		static constexpr int kind = 0;
		static constexpr bool isDynamic = false;
		static constexpr bool hasVariable = false;

		explicit StringLeaf(std::string text, int channels = 1) : m_text(std::move(text)), m_channels(channels) {}
		StringLeaf(const StringLeaf&) = default;
		StringLeaf& operator=(const StringLeaf&) = delete;

		const std::string& text() const { return m_text; }

		ImageDescriptor imgDesc() const override { return ImageDescriptor(PixelType::Double, 0, 0, 0, m_channels); }
		int numImgs() const override { return 0; }
		DeviceStrategy deviceStrategy() const override { return DeviceStrategy::Any; }

		std::string evalString(bool) const override { return m_text; }
		void tagAndAssignNames(internal::TagMap&, internal::CounterMap&, const std::string&) const override {}
		void getUniformDefinitionList(std::string&, const std::vector<int>&, const std::string&) const override {}
		void getVariableDefinitionList(std::string&, const std::vector<int>&, const std::string&) const override {}
		int setArguments(GL::Program&, const std::vector<int>&, const std::string&) const override { return 0; }
		std::vector<const internal::GlExprInterface*> children() const override { return {}; }
		std::vector<internal::GlExprInterface*> children() override { return {}; }
		const ExprInterface* exprInterface() const override { return this; }

		template <typename U>
		StringLeaf toTyped() const { return *this; }
		template <typename U>
		StringLeaf asTyped() const { return *this; }
		StringLeaf atFrame(int) const { return *this; }
		StringLeaf convertToSharedImgExpr(size_t) const { return *this; }
		template <typename L>
		StringLeaf bindVariable(const L&) const { return *this; }
		template <typename F>
		void visitLeaves(F&&) const {}

		bool cpuReady(const internal::CpuCheck&, int, std::string& why) const
		{
			why = "a GLSL text leaf has no CPU value";
			return false;
		}
		double valueAt(const internal::PixelPos&, int) const { return 0.0; }

	private:
		std::string m_text;
		int m_channels;
	};
}
