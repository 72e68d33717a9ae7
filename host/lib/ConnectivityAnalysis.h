#pragma once

#include "host/lib/TypedImage.h"

#include <cstdint>

namespace Ostrelan::ConnectivityAnalysis
{
	/// Labels the connected components of the pixels of image (channel 0) that equal foreground.
	///
	/// connectivity: 4 or 8 (neighbours within a slice) or 6, 18, 26 (neighbours across slices too).
	/// minimumSize: components with fewer pixels are dropped (≤ 0: none dropped).
	/// maximumCount: when > 0, only the largest components are kept, at most this many, and they are
	/// numbered by decreasing size (ties in scan order); otherwise components are numbered in scan order
	/// (x fastest, then y, then z) of their first pixel.
	/// labels must have the image's width, height and slices (one channel); it receives 1 … k for the
	/// kept components and 0 elsewhere. Returns k, or −1 (labels untouched, an error logged) for an
	/// unknown connectivity, a labels image of another size, or more components than 65535 labels hold.
	template <typename T>
	int computeConnectedComponents(const TypedImage<T>& image, TypedImage<uint16_t>& labels, int connectivity,
								   int minimumSize, int maximumCount, T foreground);

	extern template int computeConnectedComponents<uint8_t>(const TypedImage<uint8_t>&, TypedImage<uint16_t>&, int, int, int, uint8_t);
	extern template int computeConnectedComponents<uint16_t>(const TypedImage<uint16_t>&, TypedImage<uint16_t>&, int, int, int, uint16_t);
	extern template int computeConnectedComponents<float>(const TypedImage<float>&, TypedImage<uint16_t>&, int, int, int, float);
}
