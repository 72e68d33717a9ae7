#pragma once

#include "host/core/PixelType.h"

#include <Eigen/Core>

#include <cstddef>

namespace Ostrelan
{
	class Properties;

	/// Shape, pixel type, spacing and value mapping of one image.
	///
	/// Elements are stored with the channels interleaved, then x, then y, then z. Positions in image
	/// coordinates are millimetres relative to the image centre, which lies at pixel ((w-1)/2, (h-1)/2, (d-1)/2).
	/// Stored values relate to original values by storage = (original + shift) * scale.
	class ImageDescriptor
	{
	public:
		/// Comparison flags of isApprox. Every comparison checks pixel type, dimensions, channels and
		/// spacing; the flags are accepted for the callers' sake and change nothing.
		using Comparison = int;

		/// An empty descriptor: float, 0 x 0 x 0 with one channel.
		ImageDescriptor();
		ImageDescriptor(PixelType type, int width, int height, int slices = 1, int channels = 1);
		ImageDescriptor(PixelType type, const Eigen::Vector3i& dimensions, int channels = 1);
		virtual ~ImageDescriptor() = default;

		PixelType pixelType = PixelType::Float;
		int width = 0;
		int height = 0;
		int slices = 0;
		int channels = 1;
		/// Stored value = (original value + shift) * scale.
		double shift = 0.0;
		double scale = 1.0;
		/// Pixel spacing in mm, per axis.
		Eigen::Vector3d spacing = Eigen::Vector3d::Ones();
		/// Whether the spacing is a physical (metric) length rather than a nominal one.
		bool isMetric = false;

		/// Width, height and slices.
		Eigen::Vector3i dimensions() const;
		/// 3 when there is more than one slice, 2 when there is more than one row, 1 otherwise.
		int dimension() const;
		/// Sets the grid size. With keepExtent the spacing is adapted so that the physical size stays.
		void setDimensions(const Eigen::Vector3i& dims, bool keepExtent = false);

		/// Number of values including channels.
		size_t size() const;
		/// Number of pixels (size without channels).
		size_t pixelCount() const;
		/// Bytes of one value of the CPU copy (4 for half float).
		size_t typeSize() const;
		/// Bytes of the CPU copy.
		size_t byteSize() const;

		/// Index of channel c of pixel (x, y, z): c + channels * (x + width * (y + height * z)).
		size_t index(int x, int y, int z = 0, int c = 0) const;
		/// True when (x, y, z, c) lies inside the image.
		bool hasIndex(int x, int y, int z = 0, int c = 0) const;
		/// (x, y, z, c) of a value index; the inverse of index().
		Eigen::Vector4i coord(size_t i) const;

		/// Sets the pixel spacing in mm and whether it is metric. Non-positive or non-finite spacings are refused
		/// (the spacing is left unchanged and false is returned).
		bool setSpacing(const Eigen::Vector3d& spacing, bool isMetric);
		bool setSpacing(double sx, double sy, double sz, bool isMetric);
		/// Physical size: dimensions times spacing, per axis.
		Eigen::Vector3d extent() const;

		/// Pixel position (pixel centres at integer positions) to image coordinates in mm.
		Eigen::Vector3d pixelToImage(const Eigen::Vector3d& pixel) const;
		/// Image coordinates in mm to pixel position; the inverse of pixelToImage.
		Eigen::Vector3d imageToPixel(const Eigen::Vector3d& image) const;

		/// Original value of a stored value: v / scale - shift. Thread-safe.
		double storageToOriginal(double v) const;
		/// Stored value of an original value: (o + shift) * scale. Thread-safe.
		double originalToStorage(double o) const;

		/// Same pixel type, dimensions, channels and spacing (relative tolerance 1e-6).
		bool isApprox(const ImageDescriptor& other, Comparison flags = 0) const;
		bool operator==(const ImageDescriptor& other) const;

		/// Reads "type", "width", "height", "slices", "spacing", "channels", "shift", "scale", "metric".
		/// A null pointer changes nothing and returns false; so does a property set describing an invalid
		/// descriptor (unknown type, negative size).
		bool configure(const Properties* p);
		/// Writes the keys read by configure.
		void configuration(Properties* p) const;

		/// True when the pixel type is valid and no dimension is negative.
		bool isValid() const;
	};
}
