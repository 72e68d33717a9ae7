// Compressed pixel data of one frame through the series loader: JPEG (baseline, extended, lossless),
// JPEG-LS and RLE decoding and the pixel module's meaning (bits stored, MONOCHROME1, rescale). The input
// layout is described in CompressedInput.h. A refusal must say why and hand out no set; a set that is
// handed out must hold one frame of the declared size with the pixels its type promises.
//
// The seeds in corpus/ are frames of the sizes and kinds the tests use, compressed by DCMTK's encoders
// (each seed is the header bytes followed by the encoder's fragment), plus a few damaged ones.

#include "fuzz/dicom_compressed_frame/CompressedInput.h"

#include <dcmtk/oflog/oflog.h>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	// DCMTK reports every decoding problem on the console; the loader records them itself.
	OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	Ostrelan::Fuzz::loadCompressed(data, size, false);
	return 0;
}
