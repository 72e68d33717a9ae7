/*
 * Folds an image set into a single hash, so that fingerprints taken before and after a run show
 * whether pixels, sizes, matrix or spacing changed. The number of images seeds the hash, and each
 * image is then mixed in by set order.
 */
#include "host/lib/DataFingerprint.h"

#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <functional>
#include <string>
#include <string_view>

namespace Ostrelan
{
	size_t valueFingerprint(const Data* data)
	{
		const auto* set = dynamic_cast<const SharedImageSet*>(data);
		if (!set)
			return 0;
		size_t hash = std::hash<int>()(set->size());
		// Each step depends on the hash so far, so the same images in another order generally give
		// another result.
		auto mix = [&hash](size_t h) { hash ^= h + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2); };
		for (int i = 0; i < set->size(); ++i)
		{
			const MemImage* image = set->mem(i);
			if (!image)
				continue;
			const ImageDescriptor& d = image->descriptor();
			mix(std::hash<std::string_view>()(
				std::string_view(static_cast<const char*>(image->data()), d.size() * d.typeSize())));
			// The shifts keep swapped sizes apart: without them 4 by 2 and 2 by 4 would give the
			// same xor.
			mix(std::hash<int>()(d.width) ^ std::hash<int>()(d.height << 8) ^ std::hash<int>()(d.slices << 16));
			// A local copy keeps the sixteen doubles alive while their bytes are hashed.
			const Eigen::Matrix4d m = set->get(i)->matrix();
			mix(std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(m.data()), sizeof(double) * 16)));
			const Eigen::Vector3d spacing = set->get(i)->spacing();
			mix(std::hash<std::string_view>()(
				std::string_view(reinterpret_cast<const char*>(spacing.data()), sizeof(double) * 3)));
		}
		return hash;
	}
}
