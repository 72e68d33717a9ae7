#include "host/imagemath/GlExprInterface.h"

#include <cstdint>

namespace Ostrelan::ImageMath::internal
{
	bool TaggingIndex::operator==(const TaggingIndex& o) const
	{
		if (address != o.address || useType != o.useType)
			return false;
		return !useType || *type == *o.type;
	}

	size_t TaggingIndex::hash() const
	{
		const uint64_t a = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address));
		if (!useType)
			return static_cast<size_t>(a);
		const uint64_t m = 0xc6a4a7935bd1e995ULL;
		uint64_t k = static_cast<uint64_t>(type->hash_code()) * m;
		k = (k ^ (k >> 47)) * m;
		return static_cast<size_t>((a ^ k) * m + 0xe6546b64ULL);
	}

	bool GlExprInterface::setMagFilterRecursive(MagFilter filter)
	{
		bool changed = setMagFilter(filter);
		for (GlExprInterface* c : children())
			changed = c->setMagFilterRecursive(filter) || changed;
		return changed;
	}

	void tagAndAssignNamesHelper(const GlExprInterface& root, const std::string& prefix)
	{
		TagMap tags;
		CounterMap counters;
		root.tagAndAssignNames(tags, counters, prefix);
	}
}
