#pragma once

#include "host/imagemath/ExprBaseTpl.h"
#include "host/imagemath/ExprInterface.h"
#include "host/imagemath/NodeBases.h"

#include <string>

namespace Ostrelan::ImageMath
{
	/// The placeholder for an operation's newly computed value in an update expression. It is bound to an
	/// image set or image by ExprBase::eval (substituteVariable); an unbound placeholder cannot be evaluated.
	class Variable : public ExprInterface, public internal::VariableGl, public ExprBaseTpl<Variable>
	{
	public:
		static constexpr int kind = 0;
		static constexpr bool isDynamic = false;
		static constexpr bool hasVariable = true;

		explicit Variable(int channels = 1) : m_channels(channels) {}
		Variable(const Variable&) = default;
		Variable& operator=(const Variable&) = delete;

		int channels() const { return m_channels; }

		/// uchar, 0 x 0 x 0, with the held channel count.
		ImageDescriptor imgDesc() const override { return ImageDescriptor(PixelType::UByte, 0, 0, 0, m_channels); }
		int numImgs() const override { return 0; }
		DeviceStrategy deviceStrategy() const override { return DeviceStrategy::Any; }
		const ExprInterface* exprInterface() const override { return this; }

		/// Binding replaces the placeholder by the given leaf.
		template <typename L>
		L bindVariable(const L& leaf) const { return leaf; }
		template <typename L>
		L substituteVariable(const L& leaf) const { return leaf; }
		template <typename U>
		Variable toTyped() const { return *this; }
		Variable atFrame(int) const { return *this; }
		Variable convertToSharedImgExpr(size_t) const { return *this; }
		template <typename F>
		void visitLeaves(F&&) const {}

		bool cpuReady(const internal::CpuCheck&, int, std::string& why) const
		{
			why = "the expression holds a Variable that was not bound to an image";
			return false;
		}
		double valueAt(const internal::PixelPos&, int) const { return 0.0; }

	private:
		int m_channels;
	};
}
