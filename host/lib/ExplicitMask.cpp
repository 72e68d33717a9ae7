/*
 * Holds a voxel mask as an 8-bit single-channel image and answers queries from its bytes. Both
 * constructors end in the one that takes an image, which checks it and wraps the same object in a
 * SharedImage, so the typed and the shared view refer to the same pixels. The conversions build
 * such an image from other pixel types, and resizing makes a new mask.
 */
#include "host/lib/ExplicitMask.h"

#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"

#include <cmath>
#include <stdexcept>

namespace Ostrelan
{
	ExplicitMask::ExplicitMask(const Eigen::Vector3i& dimensions, uint8_t fillValue)
		: ExplicitMask(std::make_shared<TypedImage<uint8_t>>(
			  ImageDescriptor(PixelType::UByte, dimensions.x(), dimensions.y(), dimensions.z(), 1)))
	{
		m_typed->fill(fillValue);
	}

	ExplicitMask::ExplicitMask(std::shared_ptr<TypedImage<uint8_t>> image)
		: m_typed(std::move(image))
	{
		if (!m_typed)
			throw std::invalid_argument("ExplicitMask: null mask image");
		if (m_typed->channels() != 1)
			throw std::invalid_argument("ExplicitMask: the mask image must have one channel");
		m_image = std::make_unique<SharedImage>(std::shared_ptr<MemImage>(m_typed));
	}

	std::unique_ptr<ExplicitMask> ExplicitMask::convert(const MemImage* image)
	{
		if (!image)
			return nullptr;
		const ImageDescriptor& d = image->descriptor();
		ImageDescriptor md(PixelType::UByte, d.width, d.height, d.slices, 1);
		md.setSpacing(d.spacing, d.isMetric);
		auto typed = std::make_shared<TypedImage<uint8_t>>(md);
		const size_t n = d.pixelCount();
		for (size_t i = 0; i < n; ++i)
		{
			// Channels are interleaved, so pixel 5 of a 3-channel image is read at index 15. NaN
			// needs its own test because NaN != 0.0 is true.
			const double v = image->valueDouble(i * size_t(d.channels));
			(*typed)[i] = (v != 0.0 && !std::isnan(v)) ? 1 : 0;
		}
		return std::make_unique<ExplicitMask>(typed);
	}

	std::unique_ptr<ExplicitMask> ExplicitMask::convert(const SharedImage& image)
	{
		auto mask = convert(image.mem());
		// The pixel conversion carries over only spacing; the placement in the world is known to
		// the SharedImage alone.
		if (mask)
			mask->m_image->setMatrixToWorld(image.matrixToWorld());
		return mask;
	}

	Eigen::Vector3i ExplicitMask::dimensions() const { return m_typed->dimensions(); }

	uint8_t ExplicitMask::maskValue(const Eigen::Vector3i& p, const Eigen::Vector4f&) const
	{
		if (!m_typed->hasIndex(p.x(), p.y(), p.z()))
			return 0;
		// The stored byte is returned as it is, so a mask filled with 255 yields 255, not 1.
		return m_typed->pointer()[m_typed->index(p.x(), p.y(), p.z())];
	}

	bool ExplicitMask::isCompatible(const SharedImage* image) const
	{
		return image && image->dimensions() == dimensions();
	}

	std::unique_ptr<Mask> ExplicitMask::resizedMask(const Eigen::Vector3i& dims) const
	{
		auto result = std::make_unique<ExplicitMask>(dims, 0);
		const Eigen::Vector3i src = dimensions();
		TypedImage<uint8_t>& out = *result->m_typed;
		// Nearest neighbour, pixel centres matched across the two grids.
		for (int z = 0; z < dims.z(); ++z)
			for (int y = 0; y < dims.y(); ++y)
				for (int x = 0; x < dims.x(); ++x)
				{
					// Going from 4 to 2 columns, x = 0 and 1 read source columns 1 and 3. The
					// upper limit keeps rounding from stepping past the last column; an empty
					// source gives -1, which hasIndex is there to catch.
					const int sx = std::min(src.x() - 1, int((x + 0.5) * src.x() / dims.x()));
					const int sy = std::min(src.y() - 1, int((y + 0.5) * src.y() / dims.y()));
					const int sz = std::min(src.z() - 1, int((z + 0.5) * src.z() / dims.z()));
					out.at(x, y, z) = m_typed->hasIndex(sx, sy, sz) ? m_typed->at(sx, sy, sz) : 0;
				}
		return result;
	}
}
