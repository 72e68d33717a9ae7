// The fixed-layout projection stack and its matrix file. The first byte chooses what the rest becomes: even,
// the matrix file beside a valid one-frame stack; odd, the stack itself. A read must store only whole
// records: at most one matrix per whole 96-byte record, projection and model-view lists alike, and frames
// only from a stack that holds a whole one.

#include "ct/data/ConeBeamMetadata.h"
#include "ct/io/NrrdImageIoAlgorithm.h"
#include "fuzz/common/FuzzSupport.h"

#include "host/lib/OwningDataList.h"
#include "host/lib/SharedImageSet.h"

#include <cstdlib>

namespace
{
	constexpr size_t kFrameBytes = 616 * 480 * 4;

	const std::string& validStack()
	{
		static const std::string path = Ostrelan::Fuzz::writeScratchFile("images_one.nrrd",
																		   std::string(121 + kFrameBytes, '\x3f'));
		return path;
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	using namespace Ostrelan;
	using namespace Ostrelan::CT;
	Fuzz::quietLogs();
	if (size == 0)
		return 0;
	const std::string_view rest = Fuzz::bytesOf(data + 1, size - 1);
	const bool stackFromInput = data[0] & 1;
	std::string stackPath;
	if (stackFromInput)
		stackPath = Fuzz::writeScratchFile("images_input.nrrd", rest);
	else
	{
		stackPath = validStack();
		Fuzz::writeScratchFile("matrices_one.nrrd", rest);
	}

	NrrdImageIoAlgorithm reader;
	reader.setLocation(stackPath);
	reader.compute();
	std::unique_ptr<SharedImageSet> set = reader.takeOutput().extractFirstImage();
	if (stackFromInput)
	{
		const bool wholeFrame = rest.size() >= 121 + kFrameBytes;
		if (bool(set) != wholeFrame || (reader.status() == 0) != wholeFrame)
			std::abort();
		return 0;
	}
	if (!set || set->size() != 1 || reader.status() != 0)
		std::abort();
	const ConeBeamGeometry& geometry = ConeBeamMetadata::get(*set).geometry();
	const size_t whole = rest.size() > 118 ? (rest.size() - 118) / 96 : 0;
	if (geometry.m_projMatrices.size() != geometry.m_modelViewMatrices.size() || geometry.m_projMatrices.size() > whole ||
		geometry.m_projMatrices.size() > 248)
		std::abort();
	for (const auto& m : geometry.m_projMatrices)
		if (!m.allFinite())
			std::abort();
	return 0;
}
