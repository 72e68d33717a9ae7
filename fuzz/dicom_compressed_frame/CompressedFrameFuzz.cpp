// Compressed pixel data of one frame through the series loader: JPEG (baseline, extended, lossless),
// JPEG-LS and RLE decoding and the pixel module's meaning (bits stored, MONOCHROME1, rescale). The input
// layout is described in CompressedInput.h. A refusal must say why and hand out no set; a set that is
// handed out must hold one frame of the declared size with the pixels its type promises.
//
// The seeds in corpus/ are frames of the sizes and kinds the tests use, compressed by DCMTK's encoders
// (each seed is the header bytes followed by the encoder's fragment), plus a few damaged ones.

#include "fuzz/common/FuzzSupport.h"
#include "fuzz/dicom_compressed_frame/CompressedInput.h"

#include "host/dicom/DicomSeriesLoader.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <dcmtk/oflog/oflog.h>

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	// DCMTK reports every decoding problem on the console; the loader records them itself.
	OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	using namespace Ostrelan;
	Fuzz::quietLogs();
	Fuzz::CompressedInput input;
	if (!input.parse(data, size, false))
		return 0;
	const std::string path = Fuzz::scratchFolder() + "/frame.dcm";
	if (!input.write(path))
		return 0;
	Dicom::DicomSeriesLoader loader;
	loader.setFiles({path});
	loader.compute();
	std::unique_ptr<SharedImageSet> set = loader.takeOutput().extractFirstImage();
	if (!set)
	{
		if (loader.status() == Algorithm::Success || loader.errors().empty())
			std::abort();
		return 0;
	}
	if (loader.status() != Algorithm::Success || set->size() != 1)
		std::abort();
	const MemImage* image = set->mem(0);
	if (!image || !image->data() || image->width() != input.columns || image->height() != input.rows)
		std::abort();
	return 0;
}
