/*
 * Gives the optional hooks empty bodies, so a handler overrides just those it needs; the four pure
 * virtual methods remain for it to implement.
 */
#include "host/file/OstrelanFilePlugin.h"

namespace Ostrelan
{
	void OstrelanFilePlugin::customPropertiesToSave(const Data*, Properties&) const {}
	void OstrelanFilePlugin::loadCustomProperties(Data*, const Properties&) {}
	void OstrelanFilePlugin::applyFlipToEnsureConsistency(Data*) {}
	void OstrelanFilePlugin::beginBlockWrite(std::ostream&) {}
	void OstrelanFilePlugin::endBlockWrite(std::ostream&) {}
	void OstrelanFilePlugin::beginBlockRead(std::istream&) {}
	void OstrelanFilePlugin::endBlockRead(std::istream&) {}
}
