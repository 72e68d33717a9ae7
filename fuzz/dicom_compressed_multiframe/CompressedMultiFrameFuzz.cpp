// Compressed pixel data of several frames through the series loader, decoded one frame at a time: the
// frame count declared against the fragments, frames that span fragments or share none, and the decoders.
// The input layout is described in fuzz/dicom_compressed_frame/CompressedInput.h. A refusal must say why
// and hand out no set; a set that is handed out must hold every declared frame (one when none is
// declared) in the declared size.
//
// The seeds in corpus/ are runs of two to four frames compressed by DCMTK's encoders (the header bytes,
// then each fragment with its length), plus runs declaring more frames than fragments.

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
	Ostrelan::Fuzz::loadCompressed(data, size, true);
	return 0;
}
