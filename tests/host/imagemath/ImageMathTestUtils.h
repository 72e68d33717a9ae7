#pragma once

#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <type_traits>

namespace Ostrelan::ImageMath::testing
{
	/// A CPU copy whose pixel type code (5127, two-byte values) has no CPU path.
	class TwoByteImage : public MemImage
	{
	public:
		TwoByteImage() : MemImage(descriptorOf()) {}
		static ImageDescriptor descriptorOf()
		{
			ImageDescriptor d(PixelType::Float, 2, 1, 1, 1);
			d.pixelType = static_cast<PixelType>(5127);
			return d;
		}
		std::unique_ptr<MemImage> clone() const override { return std::make_unique<TwoByteImage>(); }
		void* data() override { return m_bytes; }
		const void* data() const override { return m_bytes; }
		// Bounded: GCC's speculative devirtualisation inlines this into other tests' reads of large images
		// (a unity batch sees the class) and warns of the out-of-bounds index it could then take.
		double valueDouble(size_t i) const override { return i < sizeof m_bytes ? double(m_bytes[i]) : 0.0; }
		void getRangeDouble(double& min, double& max) const override { min = max = 0.0; }
		unsigned char m_bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	};

	/// A shared image of element type T whose value i is f(i) converted to T.
	template <typename T>
	std::shared_ptr<SharedImage> makeImage(int w, int h, int d, int c, const std::function<double(size_t)>& f)
	{
		auto img = TypedImage<T>::create(w, h, d, c);
		for (size_t i = 0; i < img->size(); ++i)
			(*img)[i] = static_cast<T>(f(i));
		return std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(img)));
	}

	template <typename T>
	TypedImage<T>& typed(const std::shared_ptr<SharedImage>& s)
	{
		return dynamic_cast<TypedImage<T>&>(*s->sharedMem());
	}

	template <typename T>
	double valueAt(const std::shared_ptr<SharedImage>& s, size_t i)
	{
		return double(typed<T>(s)[i]);
	}

	/// What a target of element type T stores for v, written independently of the library: NaN stores 0;
	/// round half away from zero, saturate to the 64-bit integer range, then keep the type's low bits.
	template <typename T>
	double referenceStore(double v)
	{
		if constexpr (std::is_floating_point_v<T>)
			return double(static_cast<T>(v));
		else
		{
			if (std::isnan(v))
				return 0.0;
			const double r = std::round(v);
			int64_t i = 0;
			if (r >= std::ldexp(1.0, 63))
				i = std::numeric_limits<int64_t>::max();
			else if (r < -std::ldexp(1.0, 63))
				i = std::numeric_limits<int64_t>::min();
			else
				i = static_cast<int64_t>(r);
			using U = std::make_unsigned_t<T>;
			return double(static_cast<T>(static_cast<U>(static_cast<uint64_t>(i))));
		}
	}

	/// Calls f(T{}) for each of the eight pixel types.
	template <typename F>
	void forEachPixelType(F&& f)
	{
		f(int8_t{});
		f(uint8_t{});
		f(int16_t{});
		f(uint16_t{});
		f(int32_t{});
		f(uint32_t{});
		f(float{});
		f(double{});
	}
}
