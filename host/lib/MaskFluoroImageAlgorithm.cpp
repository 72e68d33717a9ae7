/*
 * Finds the bright area of each frame and puts a cropping mask around it. compute converts the
 * first channel to original values, derives a threshold from a robust maximum and turns the
 * bounding box of the brighter pixels into border widths. A frame that fails loses its mask and
 * makes the final status Error, but the remaining frames are still processed.
 */
#include "host/lib/MaskFluoroImageAlgorithm.h"

#include "host/core/Log.h"
#include "host/lib/CroppingMask.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace Ostrelan
{
	namespace
	{
		constexpr const char* kMaskFluoroImageAlgorithmCategory = "MaskFluoroImageAlgorithm";
	}

	MaskFluoroImageAlgorithm::MaskFluoroImageAlgorithm(SharedImageSet* input)
		: m_input(input)
	{
	}

	MaskFluoroImageAlgorithm::~MaskFluoroImageAlgorithm() = default;

	void MaskFluoroImageAlgorithm::compute()
	{
		setStatus(Running);
		if (!m_input)
		{
			LOG_ERROR(kMaskFluoroImageAlgorithmCategory, "No image set");
			setStatus(InvalidInput);
			return;
		}
		bool all = true;
		for (int f = 0; f < m_input->size(); ++f)
		{
			SharedImage& frame = *m_input->get(f);
			const MemImage* mem = frame.mem();
			if (!mem)
			{
				LOG_ERROR(kMaskFluoroImageAlgorithmCategory, "Frame " << f << " has no readable copy");
				frame.setMask(nullptr);
				all = false;
				continue;
			}
			const ImageDescriptor& d = mem->descriptor();
			const int w = d.width, h = d.height, channels = std::max(1, d.channels);
			// Room for w × h values, so the field is judged on the first slice alone.
			std::vector<double> values(size_t(w) * size_t(h));
			std::vector<double> finite;
			finite.reserve(values.size());
			for (size_t i = 0; i < values.size(); ++i)
			{
				// The index steps over the other channels: with three, pixel 2 reads element 6.
				values[i] = d.storageToOriginal(mem->valueDouble(i * size_t(channels)));
				// NaN would break the ordering that nth_element relies on.
				if (std::isfinite(values[i]))
					finite.push_back(values[i]);
			}
			double robustMax = 0.0;
			if (!finite.empty())
			{
				// With 1001 finite values k is 990, so the ten values ranked above it cannot raise
				// the maximum.
				const size_t k = std::min(finite.size() - 1, size_t(std::floor(0.99 * double(finite.size() - 1))));
				std::nth_element(finite.begin(), finite.begin() + std::ptrdiff_t(k), finite.end());
				robustMax = finite[k];
			}
			// The box starts inverted, so the first hit sets all four sides and x1 = −1 means no
			// hit.
			int x0 = w, x1 = -1, y0 = h, y1 = -1;
			if (robustMax > 0.0)
			{
				const double threshold = kExposedFraction * robustMax;
				for (int y = 0; y < h; ++y)
					for (int x = 0; x < w; ++x)
						if (values[size_t(y) * size_t(w) + size_t(x)] > threshold)
						{
							x0 = std::min(x0, x);
							x1 = std::max(x1, x);
							y0 = std::min(y0, y);
							y1 = std::max(y1, y);
						}
			}
			if (x1 < 0)
			{
				LOG_ERROR(kMaskFluoroImageAlgorithmCategory, "No exposed field found in frame " << f);
				frame.setMask(nullptr);
				all = false;
				continue;
			}
			auto mask = std::make_shared<CroppingMask>(Eigen::Vector3i(w, h, std::max(1, d.slices)));
			// Borders count the pixels cut from each side: w = 100 with x0 = 10 and x1 = 84 gives
			// 10 and 15. The zeros in z keep every slice.
			mask->setBorder(Eigen::Vector3i(x0, y0, 0), Eigen::Vector3i(w - 1 - x1, h - 1 - y1, 0));
			if (p_shape.value() == 1)
				mask->setRoundness(100);
			frame.setMask(mask);
		}
		setStatus(all ? Success : Error);
	}
}
