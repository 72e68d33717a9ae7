#pragma once

#include <string>

namespace Ostrelan
{
	class SharedImage;
	class SharedImageSet;
}

namespace Ostrelan::CT::detail
{
	/// Writes the integer constant into every channel of every pixel of the image, on the GPU when the host's
	/// GPU evaluation takes it, else on the CPU. The constant is an original value: it is mapped to the stored
	/// value unless storageValues is set, then stored by the store rules of image expressions (integer types
	/// round halves away from zero and keep the low bits, so 300 stores 44 in an unsigned 8-bit image).
	/// False, with the reason, when nothing was written (no CPU copy, a pixel type without CPU form).
	bool fillWithInteger(SharedImage& image, int value, bool storageValues, std::string& why);

	/// The same for every image of the set, whatever its selection says. False when some image could not be
	/// filled; the others are filled all the same.
	bool fillWithInteger(SharedImageSet& set, int value, std::string& why);
}
