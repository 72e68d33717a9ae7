#pragma once

#include "host/lib/Image.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Ostrelan
{
	/// An image copy in main memory. The concrete classes are TypedImage<T>; reach them with dynamic_cast.
	class MemImage : public Image
	{
	public:
		using Image::Image;

		/// A new zero-filled image of the descriptor's pixel type (a half-float descriptor gives a
		/// TypedImage<float>); null for a pixel type without a CPU form or an invalid descriptor.
		static std::unique_ptr<MemImage> create(const ImageDescriptor& descriptor);

		Location location() const override { return Memory; }

		/// A deep copy (pixels and descriptor).
		virtual std::unique_ptr<MemImage> clone() const = 0;

		/// The pixel buffer (byteSize() bytes).
		virtual void* data() = 0;
		virtual const void* data() const = 0;

		/// Stored value i converted to double (no value mapping).
		virtual double valueDouble(size_t i) const = 0;
		/// Smallest and largest stored values (NaN ignored); both 0 for an empty image.
		virtual void getRangeDouble(double& min, double& max) const = 0;

		/// Reads byteSize() raw bytes starting at the byte offset, without any conversion. A missing file,
		/// a negative offset or a file too short leaves the pixels unchanged and returns false.
		bool load(const std::string& path, int64_t offset = 0);
		/// Writes the pixel buffer only, as raw bytes.
		bool save(const std::string& path) const;
	};
}
