// The persisted state of the X-ray 2D/3D registration: the bytes as a settings tree (text form), read by a
// history entry (which must write out and read back to the same tree) and by the configure of a small
// registration on CPU-only shots and volume (no GL context here, so no DRRs), which may refuse anything
// but must not crash or allocate without bound.

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/registration/XRay2D3DRegistrationAlgorithm.h"
#include "fuzz/common/FuzzSupport.h"

#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace
{
	using namespace Ostrelan;
	using namespace Ostrelan::CT;

	std::unique_ptr<SharedImageSet> images(int count, int width, int height, int depth, float value)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int i = 0; i < count; ++i)
		{
			ImageDescriptor d(PixelType::Float, width, height, depth);
			d.setSpacing(2.0, 2.0, depth > 1 ? 2.0 : 1.0, true);
			auto image = TypedImage<float>::create(d);
			std::fill_n(image->pointer(), image->size(), value + float(i));
			set->add(std::unique_ptr<MemImage>(std::move(image)));
		}
		return set;
	}

	void entryRoundTrip(const Properties& tree)
	{
		XRay2D3DRegistrationHistoryEntry entry;
		entry.configure(&tree);
		Properties written;
		entry.configuration(&written);
		XRay2D3DRegistrationHistoryEntry again;
		again.configure(&written);
		Properties rewritten;
		again.configuration(&rewritten);
		if (!(written == rewritten))
			std::abort();
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	Fuzz::quietLogs();
	std::unique_ptr<Properties> tree;
	try
	{
		tree = PropertiesIO::parseString(Fuzz::bytesOf(data, size));
	}
	catch (const std::runtime_error&)
	{
		return 0;
	}
	if (!tree)
		return 0;

	entryRoundTrip(*tree);
	if (const Properties* history = tree->subProperties("History"))
		for (const Properties* stored : history->subPropertiesAll("HistoryEntry"))
			entryRoundTrip(*stored);

	auto shots = images(2, 16, 12, 1, 1.0f);
	CT::Utils::makeConeBeamData(*shots);
	auto volume = images(1, 6, 6, 6, 0.01f);
	volume->setModality(Data::CT);
	XRay2D3DRegistrationAlgorithm registration(*shots, *volume);
	if (!registration.complete())
		std::abort();
	registration.configure(tree.get());
	Properties written;
	registration.configuration(&written);
	for (const XRay2D3DRegistrationHistoryEntry& entry : registration.history())
		registration.loadHistory(entry.id());
	return 0;
}
