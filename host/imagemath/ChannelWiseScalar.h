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
	template <typename T, int N>
	class ChannelWiseScalar;

	namespace internal
	{
		/// What every channel-wise constant D of value type T shares: the CPU side (one value per channel, a
		/// 1 x 1 x 1 image of that many channels, the same node in every form of a tree) and the GPU side, one
		/// uniform ("float"/"int" for one value, vecN/ivecN otherwise) named prefix + "channelWiseScalar" +
		/// type name + a counter per value type and pass, shared by every channel count, so two constants of a
		/// pass never share a name. Its identity is the address of its values, as for Scalar. D provides
		/// values() (a contiguous container of T).
		template <typename D, typename T>
		class ChannelWiseScalarBase : public ExprInterface, public GlExprInterface
		{
			static_assert(ScalarValue<T>, "a channel-wise constant holds ints, floats or doubles");

		public:
			static constexpr int kind = 0;
			static constexpr bool isDynamic = false;
			static constexpr bool hasVariable = false;

			static const char* typeName() { return Scalar<T>::typeName(); }
			int size() const { return static_cast<int>(self().values().size()); }

			ImageDescriptor imgDesc() const override { return ImageDescriptor(pixelTypeOf<T>(), 1, 1, 1, size()); }
			int numImgs() const override { return 0; }
			DeviceStrategy deviceStrategy() const override { return DeviceStrategy::Any; }
			const ExprInterface* exprInterface() const override { return this; }

			// GL side.
			std::string evalString(bool tag) const override
			{
				if (tag)
					tagAndAssignNamesHelper(*this, "");
				return m_identifier;
			}
			void tagAndAssignNames(TagMap& tags, CounterMap& counters, const std::string& prefix) const override
			{
				m_prefix = prefix;
				claimTaggedName(tags, counters, TaggingIndex(static_cast<const void*>(self().values().data())),
								std::type_index(typeid(ChannelWiseScalar<T, 2>)), prefix, std::string("channelWiseScalar") + typeName(),
								m_identifier, m_owner);
			}
			void getUniformDefinitionList(std::string& out, const std::vector<int>&, const std::string&) const override
			{
				if (m_owner)
					out += "uniform " + glslType() + " " + m_identifier + ";\n";
			}
			void getVariableDefinitionList(std::string&, const std::vector<int>&, const std::string&) const override {}
			/// One value is bound as a scalar, 2 to 4 as a vector; other counts set nothing (but count as set).
			int setArguments(GL::Program& program, const std::vector<int>&, const std::string& prefix) const override
			{
				if (!m_owner)
					return 0;
				const auto& v = self().values();
				const std::string name = bindingName(m_identifier, m_prefix, prefix);
				if (v.size() == 1)
					bindScalarUniform(program, name, v[0]);
				else if (v.size() >= 2 && v.size() <= 4)
					bindVectorUniform(program, name, std::vector<double>(v.begin(), v.end()), std::is_same_v<T, int>);
				return 1;
			}
			std::vector<const GlExprInterface*> children() const override { return {}; }
			std::vector<GlExprInterface*> children() override { return {}; }
			std::string glslType() const override
			{
				if (size() == 1)
					return std::is_same_v<T, int> ? "int" : "float";
				return std::string(std::is_same_v<T, int> ? "ivec" : "vec") + std::to_string(size());
			}
			const std::string& identifier() const { return m_identifier; }
			bool isUniformOwner() const { return m_owner; }

			// Forms of the tree and CPU values.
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
			bool cpuReady(const CpuCheck&, int channels, std::string& why) const
			{
				if (channels <= size())
					return true;
				why = "a constant of " + std::to_string(size()) + " channels is read at " + std::to_string(channels);
				return false;
			}
			double valueAt(const PixelPos&, int c) const { return c >= 0 && c < size() ? double(self().values()[size_t(c)]) : 0.0; }

		protected:
			ChannelWiseScalarBase() = default;
			ChannelWiseScalarBase(const ChannelWiseScalarBase&) = default;

		private:
			const D& self() const { return static_cast<const D&>(*this); }

			mutable std::string m_identifier = "uninitialized";
			mutable std::string m_prefix;
			mutable bool m_owner = false;
		};
	}

	/// A constant of N channels (2 to 4), one value per channel (see ChannelWiseScalarBase).
	template <typename T, int N>
	class ChannelWiseScalar : public internal::ChannelWiseScalarBase<ChannelWiseScalar<T, N>, T>, public ExprBaseTpl<ChannelWiseScalar<T, N>>
	{
		static_assert(N >= 2 && N <= 4, "a channel-wise constant has 2 to 4 channels (or -1: counted at run time)");

	public:
		explicit ChannelWiseScalar(const std::array<T, N>& values) : m_values(values) {}
		explicit ChannelWiseScalar(const Eigen::Matrix<T, N, 1>& values)
		{
			for (int i = 0; i < N; ++i)
				m_values[size_t(i)] = values[i];
		}
		ChannelWiseScalar(const ChannelWiseScalar&) = default;
		ChannelWiseScalar& operator=(const ChannelWiseScalar&) = delete;

		const std::array<T, N>& values() const { return m_values; }

	private:
		std::array<T, N> m_values{};
	};

	/// A constant whose channel count (1 to 4) is known only at run time, one value per channel, copied with
	/// the node (see ChannelWiseScalarBase).
	template <typename T>
	class ChannelWiseScalar<T, -1> : public internal::ChannelWiseScalarBase<ChannelWiseScalar<T, -1>, T>, public ExprBaseTpl<ChannelWiseScalar<T, -1>>
	{
	public:
		explicit ChannelWiseScalar(std::vector<T> values) : m_values(std::move(values)) {}
		ChannelWiseScalar(const ChannelWiseScalar&) = default;
		ChannelWiseScalar& operator=(const ChannelWiseScalar&) = delete;

		const std::vector<T>& values() const { return m_values; }

	private:
		std::vector<T> m_values;
	};
}
