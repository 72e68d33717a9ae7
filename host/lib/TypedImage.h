#pragma once

#include "host/core/MathRound.h"
#include "host/core/PixelType.h"
#include "host/lib/MemImage.h"

#include <memory>
#include <type_traits>

namespace Ostrelan
{
	/// An image in main memory with elements of type T (one of the eight CPU types). A half-float image is a
	/// TypedImage<float> whose descriptor says PixelType::HFloat.
	template <typename T>
	class TypedImage : public MemImage
	{
	public:
		using value_type = T;

		/// Allocates a zero-filled buffer. The descriptor's pixel type must have T as its CPU type
		/// (std::invalid_argument otherwise).
		explicit TypedImage(const ImageDescriptor& descriptor);
		TypedImage(int width, int height, int slices = 1, int channels = 1);
		/// Adopts a buffer of descriptor.size() elements, which the image then owns.
		TypedImage(const ImageDescriptor& descriptor, std::unique_ptr<T[]> buffer);
		/// Uses an outside buffer of descriptor.size() elements; with takeOwnership the image deletes it
		/// (delete[]), otherwise the caller keeps it alive for the image's lifetime.
		TypedImage(const ImageDescriptor& descriptor, T* buffer, bool takeOwnership);
		~TypedImage() override;

		TypedImage(const TypedImage&) = delete;
		TypedImage& operator=(const TypedImage&) = delete;

		static std::unique_ptr<TypedImage> create(const ImageDescriptor& descriptor);
		static std::unique_ptr<TypedImage> create(int width, int height, int slices = 1, int channels = 1);

		std::unique_ptr<MemImage> clone() const override;
		/// A deep copy with the concrete type.
		std::unique_ptr<TypedImage> cloneTyped() const;

		/// The elements; safe to call from several threads.
		T* pointer() { return m_data; }
		const T* pointer() const { return m_data; }
		void* data() override { return m_data; }
		const void* data() const override { return m_data; }

		T& operator[](size_t i) { return m_data[i]; }
		const T& operator[](size_t i) const { return m_data[i]; }
		T& at(int x, int y, int z = 0, int c = 0) { return m_data[index(x, y, z, c)]; }
		const T& at(int x, int y, int z = 0, int c = 0) const { return m_data[index(x, y, z, c)]; }

		void fill(T value);
		/// Smallest and largest stored values (NaN ignored); both 0 for an empty image.
		void getRange(T& min, T& max) const;

		double valueDouble(size_t i) const override { return double(m_data[i]); }
		void getRangeDouble(double& min, double& max) const override;

	private:
		T* m_data = nullptr;
		bool m_owned = true;
	};

	extern template class TypedImage<int8_t>;
	extern template class TypedImage<uint8_t>;
	extern template class TypedImage<int16_t>;
	extern template class TypedImage<uint16_t>;
	extern template class TypedImage<int32_t>;
	extern template class TypedImage<uint32_t>;
	extern template class TypedImage<float>;
	extern template class TypedImage<double>;

	/// A stored value as the element type: rounded half away from zero and saturated for integer types
	/// (NaN gives 0), converted as it is for floating-point ones.
	template <typename T>
	T storageValue(double v)
	{
		if constexpr (std::is_floating_point_v<T>)
			return static_cast<T>(v);
		else
			return Math::round<T>(v);
	}

	/// Writes an original value into stored element i: mapped to storage by the image's descriptor, then
	/// converted by storageValue.
	template <typename T>
	void storeOriginal(TypedImage<T>& image, size_t i, double original)
	{
		image[i] = storageValue<T>(image.descriptor().originalToStorage(original));
	}

	/// The same for an image of any CPU pixel type; false for a type without one.
	inline bool storeOriginal(MemImage& image, size_t i, double original)
	{
		return dispatchPixelType(image.descriptor().pixelType,
								 [&](auto t) { storeOriginal(static_cast<TypedImage<decltype(t)>&>(image), i, original); });
	}

	namespace Utils
	{
		/// Pixel-type code of an element type.
		template <typename T>
		constexpr PixelType pixelTypeId()
		{
			return pixelTypeOf<T>();
		}
		/// Image type of an element type (the same codes).
		template <typename T>
		constexpr Image::Type imageTypeId()
		{
			return pixelTypeOf<T>();
		}
	}
}
