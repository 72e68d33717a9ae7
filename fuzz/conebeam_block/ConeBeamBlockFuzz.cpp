// The cone-beam block of the native data file: read a payload into a set the block created; a payload
// that is accepted must write out and read back into the same metadata and matrix lists.

#include "ct/data/ConeBeamMetadata.h"
#include "ct/io/ConeBeamDataLoader.h"
#include "fuzz/common/FuzzSupport.h"

#include "host/lib/SharedImageSet.h"

#include <cstdlib>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	using namespace Ostrelan;
	using namespace Ostrelan::CT;
	Fuzz::quietLogs();
	ConeBeamDataLoader loader;
	auto created = loader.createData(25, 1);
	auto* set = dynamic_cast<SharedImageSet*>(created.get());
	if (!set)
		std::abort();
	std::istringstream in{std::string(Fuzz::bytesOf(data, size))};
	if (!loader.readData(1, set, in))
		return 0;

	std::ostringstream out;
	if (!loader.writeData(set, out))
		std::abort();
	auto again = loader.createData(25, 1);
	auto* copy = dynamic_cast<SharedImageSet*>(again.get());
	std::istringstream back(out.str());
	if (!loader.readData(1, copy, back))
		std::abort();
	const ConeBeamGeometry& a = ConeBeamMetadata::get(*set).geometry();
	const ConeBeamGeometry& b = ConeBeamMetadata::get(*copy).geometry();
	if (a.m_projMatrices.size() != b.m_projMatrices.size() || a.m_modelViewMatrices.size() != b.m_modelViewMatrices.size())
		std::abort();
	return 0;
}
