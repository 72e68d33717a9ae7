/*
 * Bins the values of a GPU image on the CPU. The update checks the settings, downloads the image
 * and takes each pixel through the mask, range and bin steps. The stored counts are cleared first
 * and filled last, so a failed call leaves them empty.
 */
#include "host/gl/GlHistogram.h"

#include "host/core/LogAndRefuse.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/GlImage.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"

#include <cmath>
#include <memory>

namespace Ostrelan
{
	namespace
	{
		const char* const kGlHistogramCategory = "GlHistogram";
	}

	bool GlHistogram::update(const GlImage& image, const Mask* mask)
	{
		m_counts.clear();
		const double lo = m_range[0], hi = m_range[1];
		if (m_binCount < 1)
			return logAndRefuse(false, kGlHistogramCategory, "The bin count must be at least 1.");
		if (!std::isfinite(lo) || !std::isfinite(hi) || lo > hi)
			return logAndRefuse(false, kGlHistogramCategory, "The intensity range must be finite with lo <= hi.");
		const ImageDescriptor& d = image.descriptor();
		std::unique_ptr<MemImage> mem = MemImage::create(d);
		if (!mem || !image.download(*mem))
			return logAndRefuse(false, kGlHistogramCategory, "The image could not be read from the GPU.");
		if (auto* explicitMask = dynamic_cast<const ExplicitMask*>(mask); explicitMask && explicitMask->maskImage())
			explicitMask->maskImage()->syncMem();

		// Double counts stay exact beyond 2^24, where adding 1 to a float no longer changes it.
		std::vector<double> counts(size_t(m_binCount), 0.0);
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					const double v = d.storageToOriginal(mem->valueDouble(d.index(x, y, z)));
					if (mask && mask->maskValue(Eigen::Vector3i(x, y, z), float(v)) == 0)
						continue;
					// The negated form also skips NaN, which fails both comparisons.
					if (!(v >= lo && v <= hi))
						continue;
					int bin = 0;
					// With range 0 to 1 and 4 bins, 0.6 gives floor(2.4) = 2. The min catches
					// values just below hi that round up to bin 4.
					if (hi > lo)
						bin = v == hi ? m_binCount - 1 : std::min(m_binCount - 1, int(std::floor((v - lo) / (hi - lo) * m_binCount)));
					counts[size_t(bin)] += 1.0;
				}
		m_counts.assign(counts.begin(), counts.end());
		return true;
	}
}
