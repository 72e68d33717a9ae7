#pragma once

#include "host/core/PixelType.h"
#include "host/imagemath/ResourceFreeLeaf.h"

#include <string>
#include <type_traits>
#include <vector>

namespace Ostrelan::ImageMath
{
	namespace internal
	{
		/// A stash as the variables of its inner expression see it: the stashed operand's channel values at a
		/// position, and the GLSL name under which the generated shader holds them.
		template <typename T>
		class StashSource
		{
		public:
			virtual double stashedValue(const PixelPos& p, int c) const = 0;
			virtual const std::string& stashIdentifier() const = 0;
			/// How many channels are stashed.
			virtual int stashedChannels() const = 0;
			/// GLSL declarations that the identifier's text needs (helper functions, globals), placed with the
			/// expression's uniforms; guard them with #ifndef when several stashes may emit them. None by
			/// default.
			virtual std::string stashDeclarations() const { return {}; }

		protected:
			~StashSource() = default;
		};
	}

	/// The value a StashTpl computed once per voxel, read by its inner expression: channel c of the stashed
	/// operand at the element being evaluated. It is linked to its stash when the stash is built (and again
	/// in every copy of the stash); an unlinked variable cannot be evaluated.
	///
	/// T is the pixel type the value stands for: double inside a StashTpl (which holds its values as
	/// doubles); any of the eight pixel types for the operand of an operand mask (OperandMask.h), whose
	/// stash holds the masked image's value converted to T. The variable's descriptor carries T's pixel type.
	template <typename T>
	class StashVariable : public internal::ResourceFreeLeaf<StashVariable<T>>
	{
		static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, "a stash variable stands for a pixel type");

	public:
		/// channels: how many channels of the stashed operand the inner expression reads.
		explicit StashVariable(int channels) : m_channels(channels) {}
		StashVariable(const StashVariable&) = default;
		StashVariable& operator=(const StashVariable&) = delete;

		int channels() const { return m_channels; }
		/// Called by substituteStashVariables only.
		void linkStash(const internal::StashSource<T>* source) { m_source = source; }

		// ExprInterface: a value of no image of its own, of pixel type T.
		ImageDescriptor imgDesc() const override { return ImageDescriptor(pixelTypeOf<T>(), 0, 0, 0, m_channels); }

		// GlExprInterface: the stash's local value in the generated shader; it declares and binds nothing.
		std::string evalString(bool tag) const override
		{
			if (tag)
				internal::tagAndAssignNamesHelper(*this, "");
			if (!m_source)
				return "unlinkedStash";
			return internal::glslConvert(m_source->stashIdentifier(), internal::glslFloatType(m_source->stashedChannels()), this->glslType());
		}
		void getUniformDefinitionList(std::string& out, const std::vector<int>&, const std::string&) const override
		{
			if (m_source)
				out += m_source->stashDeclarations();
		}

		bool cpuReady(const internal::CpuCheck&, int channels, std::string& why) const
		{
			if (!m_source)
			{
				why = "a stash variable is not linked to a stash";
				return false;
			}
			if (m_channels > m_source->stashedChannels())
			{
				why = "a stash variable of " + std::to_string(m_channels) + " channels reads a stash of " + std::to_string(m_source->stashedChannels());
				return false;
			}
			if (channels > m_channels)
			{
				why = "a stash variable of " + std::to_string(m_channels) + " channels is read at " + std::to_string(channels);
				return false;
			}
			return true;
		}
		double valueAt(const internal::PixelPos& p, int c) const { return m_source->stashedValue(p, c); }

	private:
		int m_channels;
		const internal::StashSource<T>* m_source = nullptr;
	};
}
