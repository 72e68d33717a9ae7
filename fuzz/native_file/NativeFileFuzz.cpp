// The native data file (OstrelanFile): load and loadMetaInfo of the bytes as they come, and again with
// every checksum made right, so that the payload readers behind the checksums are reached too. A file
// that loads must save, and the saved file must load again.

#include "fuzz/common/FuzzSupport.h"
#include "host/file/OstrelanFile.h"
#include "host/file/OstrelanFileGroup.h"
#include "host/lib/Data.h"
#include "host/lib/DataList.h"
#include "tests/host/file/NativeFileFraming.h"

#include <cstdlib>
#include <cstring>

namespace
{
	using namespace Ostrelan;

	void loadAndSaveAgain(const std::string& bytes)
	{
		const std::string path = Fuzz::writeScratchFile("input.ostf", bytes);
		OstrelanFileGroup group(5), other(7);
		DataList list;
		OstrelanFile in(path);
		in.addGroup(&group);
		in.addGroup(&other);
		const bool loaded = in.load(list);

		OstrelanFileGroup metaGroup(5);
		OstrelanFile meta(path);
		meta.addGroup(&metaGroup);
		// The meta reader checks a part of what the full load checks.
		const bool metaLoaded = meta.loadMetaInfo();
		if (loaded && !metaLoaded)
			std::abort();
		if (!loaded)
			return;

		std::vector<const Data*> all;
		for (int i = 0; i < list.size(); ++i)
			all.push_back(list.get(i));
		OstrelanFile out(Fuzz::scratchFolder() + "/again.ostf");
		out.addGroup(&group);
		if (!out.save(all))
			return;	// for example data that no handler stores
		DataList again;
		OstrelanFile back(Fuzz::scratchFolder() + "/again.ostf");
		if (!back.load(again) || again.size() != list.size())
			std::abort();
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	Fuzz::quietLogs();
	const std::string bytes(Fuzz::bytesOf(data, size));
	loadAndSaveAgain(bytes);
	uint32_t version = 0;
	if (bytes.size() >= 12)
		std::memcpy(&version, bytes.data() + 8, 4);
	if (version == 2)
		loadAndSaveAgain(NativeFileFraming::reseal(bytes));
	return 0;
}
