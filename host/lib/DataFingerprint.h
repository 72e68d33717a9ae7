#pragma once

#include <cstddef>

namespace Ostrelan
{
	class Data;

	/// A fingerprint of an image set's values and placement, to tell the inputs a run changed in place
	/// from those it only read. Metadata are left out: algorithms fill in defaults there while they only
	/// read (the reconstruction writes its volume size into the geometry). Data other than image sets
	/// give 0 and so always count as unchanged.
	size_t valueFingerprint(const Data* data);
}
