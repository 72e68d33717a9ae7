#pragma once

#include "host/imagemath/DeviceStrategy.h"

#include <array>
#include <cstdint>
#include <type_traits>

namespace Ostrelan
{
	class SharedImage;
	class SharedImageSet;
	class MemImage;
	class Selection;
	template <typename T>
	class TypedImage;
}

namespace Ostrelan::ImageMath
{
	namespace internal
	{
		/// What kind of image a leaf points at. Source may be const-qualified (read-only leaves).
		template <typename Source>
		struct SourceTraits
		{
			static constexpr bool isTyped = false;
			static constexpr bool isImage = false;
			static constexpr bool isSet = false;
		};
		template <typename T>
		struct SourceTraits<TypedImage<T>>
		{
			static constexpr bool isTyped = true;
			static constexpr bool isImage = false;
			static constexpr bool isSet = false;
		};
		template <>
		struct SourceTraits<SharedImage>
		{
			static constexpr bool isTyped = false;
			static constexpr bool isImage = true;
			static constexpr bool isSet = false;
		};
		template <>
		struct SourceTraits<SharedImageSet>
		{
			static constexpr bool isTyped = false;
			static constexpr bool isImage = false;
			static constexpr bool isSet = true;
		};
		template <typename S>
		struct SourceTraits<const S> : SourceTraits<S>
		{
		};

		/// A typed leaf's element type is its image's; every other leaf defaults to a run-time type (void).
		template <typename Source>
		struct DefaultElement
		{
			using type = void;
		};
		template <typename T>
		struct DefaultElement<TypedImage<T>>
		{
			using type = T;
		};
		template <typename T>
		struct DefaultElement<const TypedImage<T>>
		{
			using type = T;
		};

		/// Position of the element being evaluated on the CPU: the pixel's linear index in the target's grid
		/// (without channels) and its coordinates.
		struct PixelPos
		{
			int64_t pixel = 0;
			int x = 0;
			int y = 0;
			int z = 0;
		};

		/// What the CPU path needs of every operand, checked once before an element is written: the target's
		/// grid, and how many channels of the node are read.
		struct CpuCheck
		{
			int width = 0;
			int height = 0;
			int slices = 0;
		};

		class GlExprInterface;
	}

	/// Sampling and value settings of an image leaf.
	struct LeafSettings
	{
		/// Read (and write) stored values as they are, without the descriptor's value mapping.
		bool storageValues = false;
		MagFilter magFilter = MagFilter::Nearest;
		Wrap wrap = Wrap::ClampToEdge;
		/// Values of channels 0 to 3 outside the image in clamp-to-border mode.
		std::array<float, 4> border = {0.f, 0.f, 0.f, 0.f};
	};

	/// The shifted view of an offset leaf (flag 1): per leaf axis an offset and an extent, the image axis
	/// each leaf axis shows, and its inverse.
	struct OffsetBlock
	{
		std::array<int, 3> offset = {0, 0, 0};
		std::array<int, 3> extent = {0, 0, 0};
		std::array<int, 3> leafAxes = {0, 1, 2};
		std::array<int, 3> axisOrder = {0, 1, 2};
	};

	template <typename Source, typename Element = typename internal::DefaultElement<Source>::type, int Flag = 0>
	class Array;
	template <typename T>
	class Scalar;
	class Variable;
	template <typename D>
	class ExprBaseTpl;
	class ExprBase;

	namespace internal
	{
		template <typename Op, typename L, typename R>
		class BinaryOpTpl;
		template <typename Op, typename X>
		class UnaryOpTpl;
		template <typename X, typename R>
		class CastWrapperTpl;
		template <typename... Args>
		class CombineChannelsTpl;
		template <typename X>
		class ChannelSwizzleViewTpl;
		template <typename Op, typename X>
		class ChannelReductionTpl;
		template <typename X>
		class PolyWrapper;
		template <typename Op, typename X>
		class ReductionWrapperTpl;
		template <typename X>
		class DeviceStrategyWrapperTpl;
		template <typename C, typename A, typename B>
		class SelectTpl;
	}
}
