#pragma once

#include "host/core/MonoCypher.h"

namespace Ostrelan::CT::detail
{
	/// The key with which the build enciphered the plug-in's packed resources; it is a build setting.
	Cryptography::Key resourceKey();
}
