/*
 * Turns headerless raw files into calibration inputs, a float image for dark and flat fields and a
 * byte mask for dead pixels. Both loaders first let the file's size decide the pixel type, then
 * read a single frame of the reference's width and height, and convert or wrap it last. The
 * reference supplies only its descriptor; its pixels are not read. A failure is logged where it is
 * found and travels up as an empty result.
 */
#include "ct/processing/preprocessing/CalibrationImages.h"

#include "ct/processing/preprocessing/PreProcessingUtils.h"

#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/LoggingTimer.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/ImageProcessing.h"
#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"

#include <optional>

namespace Ostrelan::CT::PreProcessing
{
	namespace
	{
		/// The pixel type a raw file of one frame of the reference's size is read as; nothing (logged) when
		/// the file is missing or its size fits no encoding.
		std::optional<PixelType> rawFileType(const Image& reference, const std::string& path)
		{
			const Filesystem::File file(path);
			if (!file.exists())
			{
				LOG_ERROR(kLogCategory, "The file does not exist. Path was: " << path);
				return std::nullopt;
			}
			const uint64_t bytes = file.size();
			// Both factors are widened before the multiplication, so a large frame cannot overflow
			// int. A 1000 x 800 reference gives 800000 pixels, and a file of 1600000 bytes then
			// has 2 bytes per pixel and is read as UShort.
			const uint64_t pixels = uint64_t(reference.descriptor().width) * uint64_t(reference.descriptor().height);
			// The zero test must come first, because the modulo would otherwise divide by zero.
			if (pixels == 0 || bytes % pixels != 0)
			{
				LOG_ERROR(kLogCategory, "The file has a file size which does not match the input image size.");
				return std::nullopt;
			}
			// An empty file passes the modulo test with quotient 0 and is refused by the default
			// branch.
			switch (bytes / pixels)
			{
				case 1: return PixelType::UByte;
				case 2: return PixelType::UShort;
				case 4: return PixelType::Float;
				default: LOG_ERROR(kLogCategory, "The file does not have a valid byteSize."); return std::nullopt;
			}
		}

		/// A one-frame CPU image of the reference's width and height filled from the raw file; null (logged)
		/// when the read fails.
		std::unique_ptr<MemImage> readFrame(const Image& reference, PixelType type, const std::string& path)
		{
			const ImageDescriptor& r = reference.descriptor();
			std::unique_ptr<MemImage> image = MemImage::create(ImageDescriptor(type, r.width, r.height, 1, 1));
			if (!image || !image->load(path, 0))
			{
				LOG_ERROR(kLogCategory, "Could not load file " << path << ".");
				return nullptr;
			}
			return image;
		}
	}

	std::unique_ptr<SharedImage> loadImageWithSameSizeAs(const Image& reference, const std::string& path)
	{
		LoggingTimer timer("loadImageWithSameSizeAs()", kTimerCategory, true, 1, true);
		const std::optional<PixelType> type = rawFileType(reference, path);
		std::unique_ptr<MemImage> image = type ? readFrame(reference, *type, path) : nullptr;
		// A non-null image implies that the type was found, so dereferencing it here is valid.
		if (image && *type != PixelType::Float)
			image = ImageProcessing::createFloat(*image, 0);
		if (!image)
			return nullptr;
		return std::make_unique<SharedImage>(std::move(image));
	}

	std::unique_ptr<ExplicitMask> loadDeadPixelMask(const Image& reference, const std::string& path)
	{
		const std::optional<PixelType> type = rawFileType(reference, path);
		if (!type)
			return nullptr;
		if (*type != PixelType::UByte)
		{
			LOG_ERROR(kLogCategory, "The file does not have a valid byteSize.");
			return nullptr;
		}
		std::unique_ptr<MemImage> image = readFrame(reference, *type, path);
		if (!image)
			return nullptr;
		image->setSpacing(reference.descriptor().spacing, reference.descriptor().isMetric);
		// The cast relies on the UByte check above, and release() hands the sole ownership to the
		// shared pointer.
		return std::make_unique<ExplicitMask>(std::shared_ptr<TypedImage<uint8_t>>(static_cast<TypedImage<uint8_t>*>(image.release())));
	}
}
