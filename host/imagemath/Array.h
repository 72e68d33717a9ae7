#pragma once

#include "host/imagemath/ExprBaseTpl.h"
#include "host/imagemath/LeafGl.h"
#include "host/imagemath/NodeBases.h"
#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"

#include <memory>
#include <string>
#include <type_traits>

namespace Ostrelan::ImageMath
{
	namespace internal
	{
		/// The descriptor of the image a leaf stands for: the typed image's, the shared image's, or that of the
		/// set's focused image. An absent image (a null pointer, an empty set) gives an empty descriptor.
		template <typename Source>
		ImageDescriptor sourceDescriptor(Source* source)
		{
			if (!source)
				return ImageDescriptor(PixelType::Float, 0, 0, 0, 0);
			if constexpr (SourceTraits<Source>::isSet)
			{
				const std::shared_ptr<SharedImage> focused = source->getShared(-1);
				return focused ? focused->descriptor() : ImageDescriptor(PixelType::Float, 0, 0, 0, 0);
			}
			else
				return source->descriptor();
		}

		/// The strategy an image leaf derives from its image: either device, unless the pixel type has no GPU
		/// form (double, int, uint), there are more than four channels, or there is no image at all.
		template <typename Source>
		DeviceStrategy deriveStrategy(Source* source)
		{
			if constexpr (SourceTraits<Source>::isTyped)
				return DeviceStrategy::CpuOnly;
			else
			{
				if (!source)
					return DeviceStrategy::CpuOnly;
				const ImageDescriptor d = sourceDescriptor(source);
				if (d.width == 0 && d.height == 0 && d.slices == 0 && d.channels == 0)
					return DeviceStrategy::CpuOnly;
				const bool gpuType = d.pixelType != PixelType::Double && d.pixelType != PixelType::Int && d.pixelType != PixelType::UInt;
				return gpuType && d.channels <= 4 ? DeviceStrategy::Any : DeviceStrategy::CpuOnly;
			}
		}

		/// The C++ type of the elements of a typed view with requested type T.
		template <typename Element, typename T>
		using ViewElement = std::conditional_t<std::is_void_v<Element>, T, Element>;

		/// Stored element converted exactly to double (unsigned values keep their magnitude).
		template <typename T>
		inline double toDouble(T v)
		{
			return static_cast<double>(v);
		}
	}

	/// An image leaf: the operand or target that stands for one typed image, one shared image or every frame
	/// of an image set. Source may be const (read-only leaves). Element is the element type the leaf reads
	/// (void: the image's own type, known at run time). Flag 1 makes an offset leaf, which reads a shifted
	/// view of its image. A leaf points at its image without owning it.
	template <typename Source, typename Element, int Flag>
	class Array : public internal::ArrayBase, public internal::ArrayGl<Array<Source, Element, Flag>>, public ExprBaseTpl<Array<Source, Element, Flag>>
	{
		using Traits = internal::SourceTraits<Source>;
		using GlSide = internal::ArrayGl<Array<Source, Element, Flag>>;

	public:
		static constexpr int kind = Traits::isSet ? 2 : 1;
		static constexpr bool isDynamic = std::is_void_v<Element>;
		static constexpr bool hasVariable = false;
		static constexpr bool isOffset = Flag == 1;
		using SourceType = Source;
		using ElementType = Element;

		Array(Source* image, bool storageValues = false, MagFilter magFilter = MagFilter::Nearest, Wrap wrap = Wrap::ClampToEdge,
			const std::array<float, 4>& border = {0.f, 0.f, 0.f, 0.f})
			: m_image(image)
			, m_settings{storageValues, magFilter, wrap, border}
			, m_strategy(internal::deriveStrategy(image))
		{
			cacheTyped();
		}

		Array(Source* image, const LeafSettings& settings) : Array(image, settings.storageValues, settings.magFilter, settings.wrap, settings.border) {}

		/// A view that carries another leaf's device strategy and offset block (typed views, per-frame targets).
		Array(Source* image, const LeafSettings& settings, DeviceStrategy strategy, const OffsetBlock& offset) : Array(image, settings)
		{
			m_strategy = strategy;
			m_offset = offset;
		}

		/// A copy is rebuilt from the source's image and settings: new GLSL name, device strategy derived again.
		/// An offset leaf keeps its offset block.
		Array(const Array& o) : Array(o.m_image, o.m_settings) { m_offset = o.m_offset; }
		Array& operator=(const Array&) = delete;

		Source* image() const { return m_image; }
		const void* sourceAddress() const { return m_image; }
		const LeafSettings& settings() const { return m_settings; }
		bool storageValues() const { return m_settings.storageValues; }
		MagFilter magFilter() const { return m_settings.magFilter; }
		Wrap wrap() const { return m_settings.wrap; }
		const std::array<float, 4>& border() const { return m_settings.border; }
		const OffsetBlock& offsetBlock() const { return m_offset; }
		void setOffsetBlock(const OffsetBlock& b) { m_offset = b; }
		/// Overwrites the derived strategy (typed views and per-frame targets carry their source's value).
		void setDeviceStrategy(DeviceStrategy s) { m_strategy = s; }

		// ExprInterface
		ImageDescriptor imgDesc() const override
		{
			ImageDescriptor d = internal::sourceDescriptor(m_image);
			if constexpr (Flag == 1)
			{
				d.width = m_offset.extent[0];
				d.height = m_offset.extent[1];
				d.slices = m_offset.extent[2];
			}
			return d;
		}
		int numImgs() const override
		{
			if constexpr (Traits::isSet)
				return m_image ? m_image->size() : 0;
			else
				return 1;
		}
		DeviceStrategy deviceStrategy() const override { return m_strategy; }
		const void* sourcePointer() const override { return m_image; }
		bool hasRunTimeElementType() const override { return isDynamic; }

		// GlExprInterface
		const ExprInterface* exprInterface() const override { return this; }
		void fillLeafInfo(internal::LeafGlInfo& i) const
		{
			if constexpr (Traits::isSet)
				i.set = m_image;
			else if constexpr (Traits::isImage)
				i.image = m_image;
			i.typed = Traits::isTyped;
			i.isOffset = Flag == 1;
			i.storageValues = m_settings.storageValues;
			i.magFilter = m_settings.magFilter;
			i.wrap = m_settings.wrap;
			for (int k = 0; k < 4; ++k)
				i.border[k] = m_settings.border[size_t(k)];
			for (int k = 0; k < 3; ++k)
			{
				i.offset[k] = m_offset.offset[size_t(k)];
				i.extent[k] = m_offset.extent[size_t(k)];
				i.axisOrder[k] = m_offset.axisOrder[size_t(k)];
			}
		}
		bool setMagFilter(MagFilter f) override
		{
			if (f == m_settings.magFilter)
				return false;
			m_settings.magFilter = f;
			return true;
		}
		bool setWrap(Wrap w) override
		{
			if (w == m_settings.wrap)
				return false;
			m_settings.wrap = w;
			return true;
		}

		/// The leaf over the CPU copy of the image, read as T (or as the fixed element type), with the same
		/// settings and device strategy. Without a CPU copy of that type the typed leaf has no image.
		template <typename T>
		auto toTyped() const
		{
			if constexpr (Traits::isTyped)
				return *this;
			else
			{
				static_assert(Traits::isImage, "a leaf over an image set is converted frame by frame (atFrame first)");
				using X = internal::ViewElement<Element, T>;
				using Typed = std::conditional_t<std::is_const_v<Source>, const TypedImage<X>, TypedImage<X>>;
				Typed* typed = nullptr;
				if (m_image)
				{
					const std::shared_ptr<MemImage> mem = m_image->sharedMem();
					typed = dynamic_cast<TypedImage<X>*>(mem.get());
				}
				return Array<Typed, X, Flag>(typed, m_settings, m_strategy, m_offset);
			}
		}
		template <typename T>
		auto asTyped() const { return toTyped<T>(); }

		/// The per-frame view: a set leaf becomes a leaf over image i of its set (image 0 of a one-image set);
		/// other leaves are copied.
		auto atFrame(int i) const
		{
			if constexpr (Traits::isSet)
			{
				using Image = std::conditional_t<std::is_const_v<Source>, const SharedImage, SharedImage>;
				Image* frame = nullptr;
				if (m_image)
				{
					const int n = m_image->size();
					const int k = n == 1 ? 0 : i;
					if (k >= 0 && k < n)
						frame = m_image->get(k);
				}
				return Array<Image, Element, Flag>(frame, m_settings, internal::deriveStrategy(frame), m_offset);
			}
			else
				return *this;
		}
		auto convertToSharedImgExpr(size_t i) const { return atFrame(static_cast<int>(i)); }

		template <typename L>
		Array bindVariable(const L&) const { return *this; }
		template <typename F>
		void visitLeaves(F&& f) const { f(*this); }

		/// An offset leaf over the same image: offset and extent are given in image axis order; axes of
		/// extent 1 are moved last.
		Array<Source, Element, 1> offsetView(const int offset[3], const int extent[3]) const
		{
			return Array<Source, Element, 1>(m_image, m_settings, internal::deriveStrategy(m_image), makeOffsetBlock(offset, extent));
		}
		Array<Source, Element, 1> offsetLeaf(const int offset[3], const int extent[3]) const { return offsetView(offset, extent); }

		static OffsetBlock makeOffsetBlock(const int o[3], const int e[3])
		{
			const bool x1 = e[0] == 1, y1 = e[1] == 1, z1 = e[2] == 1;
			std::array<int, 3> axes = {0, 1, 2};
			if (y1 && !x1 && !z1)
				axes = {0, 2, 1};
			else if (x1 && !y1 && !z1)
				axes = {1, 2, 0};
			else if (x1 && y1 && !z1)
				axes = {2, 0, 1};
			else if (x1 && z1 && !y1)
				axes = {1, 2, 0};
			OffsetBlock b;
			b.leafAxes = axes;
			for (int i = 0; i < 3; ++i)
			{
				b.offset[i] = o[axes[i]];
				b.extent[i] = e[axes[i]];
				b.axisOrder[axes[i]] = i;
			}
			return b;
		}

		// CPU evaluation of typed leaves.
		bool cpuReady(const internal::CpuCheck& grid, int channels, std::string& why) const
		{
			if constexpr (!Traits::isTyped)
			{
				why = "an image leaf was not converted to a typed view";
				return false;
			}
			else
			{
				if (!m_image)
				{
					why = "an operand has no CPU copy of the pixel type it is read as (" + pixelTypeName(pixelTypeOf<Element>()) + ")";
					return false;
				}
				const ImageDescriptor& d = m_image->descriptor();
				if (channels > d.channels)
				{
					why = "an operand has " + std::to_string(d.channels) + " channels where " + std::to_string(channels) + " are read";
					return false;
				}
				if constexpr (Flag == 1)
				{
					if (d.width < 1 || d.height < 1 || d.slices < 1)
					{
						why = "an offset operand has an empty image";
						return false;
					}
				}
				else if (d.width != grid.width || d.height != grid.height || d.slices < grid.slices)
				{
					why = "an operand of size " + sizeText(d) + " does not match the target's " + std::to_string(grid.width) + " x " +
						  std::to_string(grid.height) + " x " + std::to_string(grid.slices);
					return false;
				}
				return true;
			}
		}

		double valueAt(const internal::PixelPos& p, int c) const
		{
			static_assert(Traits::isTyped, "only typed leaves are evaluated per element");
			if constexpr (Flag == 0)
			{
				const double v = internal::toDouble(m_data[p.pixel * m_channels + c]);
				return m_readsStored ? v : m_desc->storageToOriginal(v);
			}
			else
			{
				const int v[3] = {p.x + m_offset.offset[0], p.y + m_offset.offset[1], p.z + m_offset.offset[2]};
				int i = v[m_offset.axisOrder[0]], j = v[m_offset.axisOrder[1]], l = v[m_offset.axisOrder[2]];
				const ImageDescriptor& d = *m_desc;
				if (m_settings.wrap == Wrap::ClampToBorder && (i < 0 || j < 0 || l < 0 || i >= d.width || j >= d.height || l >= d.slices))
					return c >= 0 && c < 4 ? double(m_settings.border[size_t(c)]) : 0.0;
				i = i < 0 ? 0 : (i >= d.width ? d.width - 1 : i);
				j = j < 0 ? 0 : (j >= d.height ? d.height - 1 : j);
				l = l < 0 ? 0 : (l >= d.slices ? d.slices - 1 : l);
				const double value = internal::toDouble(m_data[((int64_t(l) * d.height + j) * d.width + i) * m_channels + c]);
				return m_readsStored ? value : d.storageToOriginal(value);
			}
		}

		// Assignment (Assignment.h): evaluates an expression into the image(s) of this leaf.
		template <typename E>
		Array& assign(const ExprBaseTpl<E>& expr);
		template <typename E>
		Array& evalInto(const ExprBaseTpl<E>& expr) { return assign(expr); }
		/// The same assignment, telling whether it wrote: false when the evaluation was refused (logged under
		/// "ImageMath"; the target, or the refused frames of a set, left untouched).
		template <typename E>
		bool tryAssign(const ExprBaseTpl<E>& expr);
		template <typename E>
		Array& operator=(const ExprBaseTpl<E>& expr) { return assign(expr); }
		/// Fills every pixel (and every selected frame) with the constant.
		Array& operator=(double value);
		/// Multiplies the image in place by another image.
		template <typename E>
		Array& operator*=(const ExprBaseTpl<E>& expr);

	private:
		static std::string sizeText(const ImageDescriptor& d)
		{
			return std::to_string(d.width) + " x " + std::to_string(d.height) + " x " + std::to_string(d.slices);
		}

		void cacheTyped()
		{
			if constexpr (Traits::isTyped)
			{
				if (m_image)
				{
					m_data = m_image->pointer();
					m_desc = &m_image->descriptor();
					m_channels = m_desc->channels;
					// An identity mapping returns every stored value unchanged (v / 1 - 0 is v, also for -0).
					m_readsStored = m_settings.storageValues || (m_desc->scale == 1.0 && m_desc->shift == 0.0);
				}
			}
		}

		Source* m_image;
		LeafSettings m_settings;
		DeviceStrategy m_strategy;
		OffsetBlock m_offset;
		// Typed leaves only: the element pointer and descriptor, fetched once so the per-element read needs no
		// call through the image.
		using DataPointer = std::conditional_t<Traits::isTyped, const internal::ViewElement<Element, double>*, const void*>;
		DataPointer m_data = nullptr;
		const ImageDescriptor* m_desc = nullptr;
		int64_t m_channels = 1;
		bool m_readsStored = false;
	};
}
