/*
 * Counts NaN and infinite pixel values in an image and turns the counts of several frames into one
 * readable sentence. The count prefers a current memory copy and otherwise downloads the GPU copy
 * into a temporary buffer.
 */
#include "ct/data/FiniteValues.h"

#include "host/core/PixelType.h"
#include "host/lib/GlImage.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <cmath>
#include <memory>
#include <type_traits>

namespace Ostrelan::CT
{
	namespace
	{
		long long countIn(const MemImage& mem)
		{
			long long count = 0;
			dispatchPixelType(mem.descriptor().pixelType, [&](auto tag) {
				using T = decltype(tag);
				if constexpr (std::is_floating_point_v<T>)
				{
					const T* p = static_cast<const TypedImage<T>&>(mem).pointer();
					const size_t n = mem.descriptor().size();
					for (size_t k = 0; k < n; ++k)
						count += !std::isfinite(p[k]);
				}
			});
			return count;
		}
	}

	long long nonFiniteValueCount(const SharedImage& image)
	{
		const PixelType type = image.descriptor().pixelType;
		// Other pixel types return here, before any GPU download is attempted.
		if (type != PixelType::Float && type != PixelType::HFloat && type != PixelType::Double)
			return 0;
		if (image.isMemCurrent())
			if (const std::shared_ptr<MemImage> mem = image.sharedMem())
				return countIn(*mem);
		if (const std::shared_ptr<const GlImage> gl = image.hasGl())
			if (const std::unique_ptr<MemImage> copy = MemImage::create(gl->descriptor()); copy && gl->download(*copy))
				return countIn(*copy);
		return -1;
	}

	std::string nonFiniteFramesProblem(const SharedImageSet& set, const std::vector<int>& frames)
	{
		constexpr size_t kNamed = 10;
		std::vector<int> named;
		size_t faulty = 0;
		long long values = 0;
		for (int i : frames)
		{
			const SharedImage* frame = set.get(i);
			const long long count = frame ? nonFiniteValueCount(*frame) : 0;
			// Skips frames without such values as well as the -1 of unreadable ones, which would
			// otherwise lower the sum.
			if (count <= 0)
				continue;
			values += count;
			// Counting goes on after ten names are stored: with 12 faulty frames, ten are listed
			// and the text adds "and 2 more".
			if (faulty++ < kNamed)
				named.push_back(i);
		}
		if (faulty == 0)
			return {};
		std::string text = faulty == 1 ? "frame " : "frames ";
		for (size_t k = 0; k < named.size(); ++k)
			text += (k ? ", " : "") + std::to_string(named[k]);
		if (faulty > named.size())
			text += " and " + std::to_string(faulty - named.size()) + " more";
		// Frames 3 and 7 with two and one such values give "frames 3, 7 hold 3 non-finite values
		// (NaN or infinite)".
		text += (faulty == 1 ? " holds " : " hold ") + std::to_string(values) +
				(values == 1 ? " non-finite value" : " non-finite values") + " (NaN or infinite)";
		return text;
	}
}
