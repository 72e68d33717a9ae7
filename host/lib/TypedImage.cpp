/*
 * Implements a typed pixel buffer that either owns its memory or borrows it from the caller. The
 * constructors check the descriptor's pixel type against T; storeOriginal in the header casts a
 * MemImage by its pixel type and depends on this match. The destructor frees the buffer only when
 * m_owned is set. Since the template bodies live here, the instantiations at the end fix which
 * element types other sources can use.
 */
#include "host/lib/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace Ostrelan
{
	namespace
	{
		template <typename T>
		void checkType(const ImageDescriptor& d)
		{
			bool matches = false;
			// The dispatch calls the lambda with a value of the pixel type's CPU type, so a
			// half-float descriptor matches T = float; for a pixel type without one, matches stays
			// false.
			dispatchPixelType(d.pixelType, [&](auto v) { matches = std::is_same_v<decltype(v), T>; });
			if (!matches)
				throw std::invalid_argument("TypedImage: pixel type " + std::to_string(int(d.pixelType)) +
											" does not match the element type " + pixelTypeName(pixelTypeOf<T>()));
		}

		template <typename T>
		ImageDescriptor withType(int w, int h, int s, int c)
		{
			return ImageDescriptor(pixelTypeOf<T>(), w, h, s, c);
		}
	}

	template <typename T>
	TypedImage<T>::TypedImage(const ImageDescriptor& descriptor)
		: MemImage(descriptor)
	{
		checkType<T>(descriptor);
		m_data = new T[descriptor.size()]();
	}

	template <typename T>
	TypedImage<T>::TypedImage(int width, int height, int slices, int channels)
		: TypedImage(withType<T>(width, height, slices, channels))
	{
	}

	template <typename T>
	TypedImage<T>::TypedImage(const ImageDescriptor& descriptor, std::unique_ptr<T[]> buffer)
		: MemImage(descriptor)
	{
		// Checked before the release: if it throws, the unique_ptr still frees the buffer.
		checkType<T>(descriptor);
		m_data = buffer.release();
	}

	template <typename T>
	TypedImage<T>::TypedImage(const ImageDescriptor& descriptor, T* buffer, bool takeOwnership)
		: MemImage(descriptor)
		, m_data(buffer)
		, m_owned(takeOwnership)
	{
		// If this throws, the destructor does not run, so the buffer stays with the caller even
		// with takeOwnership.
		checkType<T>(descriptor);
	}

	template <typename T>
	TypedImage<T>::~TypedImage()
	{
		if (m_owned)
			delete[] m_data;
	}

	template <typename T>
	std::unique_ptr<TypedImage<T>> TypedImage<T>::create(const ImageDescriptor& descriptor)
	{
		return std::make_unique<TypedImage<T>>(descriptor);
	}

	template <typename T>
	std::unique_ptr<TypedImage<T>> TypedImage<T>::create(int width, int height, int slices, int channels)
	{
		return std::make_unique<TypedImage<T>>(width, height, slices, channels);
	}

	template <typename T>
	std::unique_ptr<TypedImage<T>> TypedImage<T>::cloneTyped() const
	{
		auto copy = std::make_unique<TypedImage<T>>(m_descriptor);
		if (size() > 0)
			std::memcpy(copy->m_data, m_data, size() * sizeof(T));
		return copy;
	}

	template <typename T>
	std::unique_ptr<MemImage> TypedImage<T>::clone() const
	{
		return cloneTyped();
	}

	template <typename T>
	void TypedImage<T>::fill(T value)
	{
		std::fill(m_data, m_data + size(), value);
	}

	template <typename T>
	void TypedImage<T>::getRange(T& min, T& max) const
	{
		bool any = false;
		min = T(0);
		max = T(0);
		const size_t n = size();
		for (size_t i = 0; i < n; ++i)
		{
			const T v = m_data[i];
			// A NaN in first place would stick, since comparisons with it are false. With nothing
			// but NaN the range stays 0 to 0.
			if constexpr (std::is_floating_point_v<T>)
				if (std::isnan(v))
					continue;
			// The first value seeds both ends; starting from the zeros above, the values 5 and 7
			// would give a minimum of 0.
			if (!any)
			{
				min = max = v;
				any = true;
			}
			else
			{
				min = std::min(min, v);
				max = std::max(max, v);
			}
		}
	}

	template <typename T>
	void TypedImage<T>::getRangeDouble(double& min, double& max) const
	{
		T lo, hi;
		getRange(lo, hi);
		min = double(lo);
		max = double(hi);
	}

	template class TypedImage<int8_t>;
	template class TypedImage<uint8_t>;
	template class TypedImage<int16_t>;
	template class TypedImage<uint16_t>;
	template class TypedImage<int32_t>;
	template class TypedImage<uint32_t>;
	template class TypedImage<float>;
	template class TypedImage<double>;
}
