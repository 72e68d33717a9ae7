// Compressed pixel data of several frames through the series loader, decoded one frame at a time: the
// frame count declared against the fragments, frames that span fragments or share none, and the decoders.
// The input layout is described in fuzz/dicom_compressed_frame/CompressedInput.h. A refusal must say why
// and hand out no set; a set that is handed out must hold every declared frame (one when none is
// declared) in the declared size.
//
// The seeds in corpus/ are runs of two to four frames compressed by DCMTK's encoders (the header bytes,
// then each fragment with its length), plus runs declaring more frames than fragments.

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
	if (!input.parse(data, size, true))
		return 0;
	const std::string path = Fuzz::scratchFolder() + "/run.dcm";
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
	const int frames = input.declaredFrames > 0 ? input.declaredFrames : 1;
	if (loader.status() != Algorithm::Success || set->size() != frames || size_t(frames) > input.fragments.size())
		std::abort();
	for (int f = 0; f < set->size(); ++f)
	{
		const MemImage* image = set->mem(f);
		if (!image || !image->data() || image->width() != input.columns || image->height() != input.rows)
			std::abort();
	}
	return 0;
}
