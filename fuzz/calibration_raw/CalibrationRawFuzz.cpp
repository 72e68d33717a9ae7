// The raw calibration files of the projection pre-processing: the first two bytes choose the frame size
// (1 to 16 pixels each way), the rest is the file. A dark- or flat-field file that is accepted must give a
// float frame holding the file's values; an accepted dead-pixel mask must hold the file's bytes and drive
// the hole filling of a frame of that size to a count within its holes.

#include "ct/processing/preprocessing/CalibrationImages.h"
#include "ct/processing/preprocessing/HoleFilling.h"
#include "fuzz/common/FuzzSupport.h"

#include "host/lib/ExplicitMask.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace
{
	using namespace Ostrelan;

	/// Value i of a raw file of the given bytes per pixel, as the loader must read it.
	double fileValue(std::string_view file, size_t bytesPerPixel, size_t i)
	{
		const char* p = file.data() + i * bytesPerPixel;
		if (bytesPerPixel == 1)
			return double(uint8_t(*p));
		if (bytesPerPixel == 2)
		{
			uint16_t v;
			std::memcpy(&v, p, 2);
			return double(v);
		}
		float v;
		std::memcpy(&v, p, 4);
		return double(v);
	}

	bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

	void checkImage(const SharedImage& image, std::string_view file, size_t pixels)
	{
		const auto* values = dynamic_cast<const TypedImage<float>*>(image.mem());
		if (!values || values->size() != pixels || file.size() % pixels != 0)
			std::abort();
		for (size_t i = 0; i < pixels; ++i)
			if (!same(double((*values)[i]), fileValue(file, file.size() / pixels, i)))
				std::abort();
	}

	void checkMask(const ExplicitMask& mask, std::string_view file, int w, int h)
	{
		const size_t pixels = size_t(w) * size_t(h);
		const TypedImage<uint8_t>* bytes = mask.maskImageTyped();
		if (file.size() != pixels || !bytes || bytes->size() != pixels)
			std::abort();
		int64_t holes = 0;
		for (size_t i = 0; i < pixels; ++i)
		{
			if ((*bytes)[i] != uint8_t(file[i]))
				std::abort();
			holes += (*bytes)[i] != 0;
		}
		SharedImageSet set(MemImage::create(ImageDescriptor(PixelType::Float, w, h)));
		const int64_t fixed = CT::PreProcessing::fillHolesOfPixelType(set, mask);
		if (fixed < 0 || fixed > holes || (holes < int64_t(pixels) && fixed != holes))
			std::abort();
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	Fuzz::quietLogs();
	if (size < 2)
		return 0;
	const int w = 1 + data[0] % 16, h = 1 + data[1] % 16;
	const std::string_view file = Fuzz::bytesOf(data + 2, size - 2);
	const std::string path = Fuzz::writeScratchFile("calibration.raw", file);
	const TypedImage<uint16_t> reference(ImageDescriptor(PixelType::UShort, w, h));
	if (const std::unique_ptr<SharedImage> image = CT::PreProcessing::loadImageWithSameSizeAs(reference, path))
		checkImage(*image, file, size_t(w) * size_t(h));
	if (const std::unique_ptr<ExplicitMask> mask = CT::PreProcessing::loadDeadPixelMask(reference, path))
		checkMask(*mask, file, w, h);
	return 0;
}
