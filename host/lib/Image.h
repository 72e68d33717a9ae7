#pragma once

#include "host/lib/ImageDescriptor.h"

#include <Eigen/Core>

#include <cstddef>

namespace Ostrelan
{
	/// Base of every image copy (CPU or GPU): a descriptor with its accessors.
	class Image
	{
	public:
		/// Image types are the pixel-type codes.
		using Type = PixelType;
		/// Where an image copy lives.
		enum Location
		{
			Memory = 1,
			OpenGL = 2
		};

		explicit Image(const ImageDescriptor& descriptor);
		virtual ~Image() = default;

		const ImageDescriptor& descriptor() const { return m_descriptor; }
		/// Where this copy lives.
		virtual Location location() const = 0;

		PixelType type() const { return m_descriptor.pixelType; }
		int width() const { return m_descriptor.width; }
		int height() const { return m_descriptor.height; }
		int slices() const { return m_descriptor.slices; }
		int channels() const { return m_descriptor.channels; }
		Eigen::Vector3i dimensions() const { return m_descriptor.dimensions(); }
		int dimension() const { return m_descriptor.dimension(); }
		/// Number of values including channels.
		size_t size() const { return m_descriptor.size(); }
		size_t byteSize() const { return m_descriptor.byteSize(); }
		size_t typeSize() const { return m_descriptor.typeSize(); }

		const Eigen::Vector3d& spacing() const { return m_descriptor.spacing; }
		bool isMetric() const { return m_descriptor.isMetric; }
		/// Sets the spacing; refused (false) for non-positive or non-finite values.
		bool setSpacing(const Eigen::Vector3d& spacing, bool isMetric);
		Eigen::Vector3d extent() const { return m_descriptor.extent(); }

		double shift() const { return m_descriptor.shift; }
		double scale() const { return m_descriptor.scale; }
		void setShift(double shift) { m_descriptor.shift = shift; }
		void setScale(double scale) { m_descriptor.scale = scale; }
		double storageToOriginal(double v) const { return m_descriptor.storageToOriginal(v); }
		double originalToStorage(double o) const { return m_descriptor.originalToStorage(o); }

		size_t index(int x, int y, int z = 0, int c = 0) const { return m_descriptor.index(x, y, z, c); }
		bool hasIndex(int x, int y, int z = 0, int c = 0) const { return m_descriptor.hasIndex(x, y, z, c); }
		Eigen::Vector4i coord(size_t i) const { return m_descriptor.coord(i); }
		Eigen::Vector3d pixelToImage(const Eigen::Vector3d& p) const { return m_descriptor.pixelToImage(p); }
		Eigen::Vector3d imageToPixel(const Eigen::Vector3d& p) const { return m_descriptor.imageToPixel(p); }

		/// Same pixel type, dimensions, channels and spacing.
		bool compatible(const Image& other) const { return m_descriptor.isApprox(other.m_descriptor); }

	protected:
		/// Replaces the spacing, value mapping and metric flag (not the shape or type) of this copy.
		void adoptGeometry(const ImageDescriptor& d);

		ImageDescriptor m_descriptor;

		friend class SharedImage;
	};
}
