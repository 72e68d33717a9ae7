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
#include <vector>

namespace Ostrelan::ImageMath
{
	/// A constant of N channels (2 to 4), one value per channel. On the GPU it is one uniform (vecN, or ivecN
	/// for int) named prefix + "channelWiseScalar" + type name + a counter per value type and pass (shared by
	/// every channel count); its identity is the address of its values, as for Scalar.
	template <typename T, int N>
	class ChannelWiseScalar : public ExprInterface, public internal::GlExprInterface, public ExprBaseTpl<ChannelWiseScalar<T, N>>
	{
		static_assert(ScalarValue<T>, "a channel-wise constant holds ints, floats or doubles");
		static_assert(N >= 2 && N <= 4, "a channel-wise constant has 2 to 4 channels (or -1: counted at run time)");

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

	/// A constant whose channel count (1 to 4) is known only at run time, one value per channel, copied with
	/// the node. On the GPU it is one uniform, "float" for one value and vecN otherwise, named like the
	/// fixed-count form and counted together with it, so that the two kinds never share a name in one pass.
	template <typename T>
	class ChannelWiseScalar<T, -1> : public ExprInterface, public internal::GlExprInterface, public ExprBaseTpl<ChannelWiseScalar<T, -1>>
	{
		static_assert(ScalarValue<T>, "a channel-wise constant holds ints, floats or doubles");

	public:
		static constexpr int kind = 0;
		static constexpr bool isDynamic = false;
		static constexpr bool hasVariable = false;

		explicit ChannelWiseScalar(std::vector<T> values) : m_values(std::move(values)) {}
		ChannelWiseScalar(const ChannelWiseScalar&) = default;
		ChannelWiseScalar& operator=(const ChannelWiseScalar&) = delete;

		const std::vector<T>& values() const { return m_values; }
		int size() const { return static_cast<int>(m_values.size()); }
		static const char* typeName() { return Scalar<T>::typeName(); }

		ImageDescriptor imgDesc() const override { return ImageDescriptor(pixelTypeOf<T>(), 1, 1, 1, size()); }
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
		/// With one value a scalar uniform, with 2 to 4 a vector; other counts set nothing (but count as set).
		int setArguments(GL::Program& program, const std::vector<int>&, const std::string& prefix) const override
		{
			if (!m_owner)
				return 0;
			const std::string name = internal::bindingName(m_identifier, m_prefix, prefix);
			if (m_values.size() == 1)
				internal::bindScalarUniform(program, name, m_values[0]);
			else if (m_values.size() >= 2 && m_values.size() <= 4)
				internal::bindVectorUniform(program, name, std::vector<double>(m_values.begin(), m_values.end()), std::is_same_v<T, int>);
			return 1;
		}
		std::vector<const internal::GlExprInterface*> children() const override { return {}; }
		std::vector<internal::GlExprInterface*> children() override { return {}; }
		std::string glslType() const override
		{
			if (m_values.size() == 1)
				return std::is_same_v<T, int> ? "int" : "float";
			return std::string(std::is_same_v<T, int> ? "ivec" : "vec") + std::to_string(m_values.size());
		}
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
			if (channels <= size())
				return true;
			why = "a constant of " + std::to_string(size()) + " channels is read at " + std::to_string(channels);
			return false;
		}
		double valueAt(const internal::PixelPos&, int c) const { return c >= 0 && c < size() ? double(m_values[size_t(c)]) : 0.0; }

	private:
		std::vector<T> m_values;
		mutable std::string m_identifier = "uninitialized";
		mutable std::string m_prefix;
		mutable bool m_owner = false;
	};
}
