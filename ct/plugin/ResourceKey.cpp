#include "ct/plugin/ResourceKey.h"

namespace Ostrelan::CT::detail
{
	Cryptography::Key resourceKey()
	{
		// The build checks the setting's form, so parsing it cannot fail here.
		return Cryptography::parseKeyHex(OSTRELAN_RESOURCE_KEY_HEX);
	}
}
