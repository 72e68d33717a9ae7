#pragma once

#include "host/imagemath/ExprBaseTpl.h"
#include "host/imagemath/ExprInterface.h"
#include "host/imagemath/GlExprInterface.h"
#include "host/imagemath/LeafGl.h"
#include "host/imagemath/Scalar.h"

#include <Eigen/Core>

#include <array>
#include <string>
#include <type_traits>
#include <typeindex>

namespace Ostrelan::ImageMath
{
	/// A constant of N channels (2 to 4), one value per channel. On the GPU it is one uniform (vecN, or ivecN
	/// for int) named prefix + "channelWiseScalar" + type name + a counter per value type and pass (shared by
	/// every channel count); its identity is the address of its values, as for Scalar.
	template <typename T, int N>
	class ChannelWiseScalar : public ExprInterface, public internal::GlExprInterface, public ExprBaseTpl<ChannelWiseScalar<T, N>>
	{
		static_assert(ScalarValue<T>, "a channel-wise constant holds ints, floats or doubles");
		static_assert(N >= 2 && N <= 4, "a channel-wise constant has 2 to 4 channels");

	public:
		static constexpr int kind = 0;
		static constexpr bool isDynamic = false;
		static constexpr bool hasVariable = false;

		explicit ChannelWiseScalar(const std::array<T, N>& values) : m_values(values) {}
		explicit ChannelWiseScalar(const Eigen::Matrix<T, N, 1>& values)
		{
			for (int i = 0; i < N; ++i)
				m_values[size_t(i)] = values[i];
		}
		ChannelWiseScalar(const ChannelWiseScalar&) = default;
		ChannelWiseScalar& operator=(const ChannelWiseScalar&) = delete;

		const std::array<T, N>& values() const { return m_values; }
		static const char* typeName() { return Scalar<T>::typeName(); }

		ImageDescriptor imgDesc() const override { return ImageDescriptor(pixelTypeOf<T>(), 1, 1, 1, N); }
		int numImgs() const override { return 0; }
		DeviceStrategy deviceStrategy() const override { return DeviceStrategy::Any; }
		const ExprInterface* exprInterface() const override { return this; }

		// GL side.
		std::string evalString(bool tag) const override
		{
			if (tag)
				internal::tagAndAssignNamesHelper(*this, "");
			return m_identifier;
		}
		void tagAndAssignNames(internal::TagMap& tags, internal::CounterMap& counters, const std::string& prefix) const override
		{
			m_prefix = prefix;
			internal::claimTaggedName(tags, counters, internal::TaggingIndex(static_cast<const void*>(m_values.data())),
									  std::type_index(typeid(ChannelWiseScalar<T, 2>)), prefix, std::string("channelWiseScalar") + typeName(),
									  m_identifier, m_owner);
		}
		void getUniformDefinitionList(std::string& out, const std::vector<int>&, const std::string&) const override
		{
			if (m_owner)
				out += "uniform " + glslType() + " " + m_identifier + ";\n";
		}
		void getVariableDefinitionList(std::string&, const std::vector<int>&, const std::string&) const override {}
		int setArguments(GL::Program& program, const std::vector<int>&, const std::string& prefix) const override
		{
			if (!m_owner)
				return 0;
			std::vector<double> v(m_values.begin(), m_values.end());
			return internal::bindVectorUniform(program, internal::bindingName(m_identifier, m_prefix, prefix), v, std::is_same_v<T, int>) ? 1 : 0;
		}
		std::vector<const internal::GlExprInterface*> children() const override { return {}; }
		std::vector<internal::GlExprInterface*> children() override { return {}; }
		std::string glslType() const override { return std::string(std::is_same_v<T, int> ? "ivec" : "vec") + std::to_string(N); }
		const std::string& identifier() const { return m_identifier; }
		bool isUniformOwner() const { return m_owner; }

		// Forms of the tree and CPU values.
		template <typename U>
		ChannelWiseScalar toTyped() const { return *this; }
		template <typename U>
		ChannelWiseScalar asTyped() const { return *this; }
		ChannelWiseScalar atFrame(int) const { return *this; }
		ChannelWiseScalar convertToSharedImgExpr(size_t) const { return *this; }
		template <typename L>
		ChannelWiseScalar bindVariable(const L&) const { return *this; }
		template <typename F>
		void visitLeaves(F&&) const {}
		bool cpuReady(const internal::CpuCheck&, int channels, std::string& why) const
		{
			if (channels <= N)
				return true;
			why = "a constant of " + std::to_string(N) + " channels is read at " + std::to_string(channels);
			return false;
		}
		double valueAt(const internal::PixelPos&, int c) const { return c >= 0 && c < N ? double(m_values[size_t(c)]) : 0.0; }

	private:
		std::array<T, N> m_values{};
		mutable std::string m_identifier = "uninitialized";
		mutable std::string m_prefix;
		mutable bool m_owner = false;
	};
}
