/*
 * Validates the settings and the shapes of all frames first, then fills frame by frame. For each
 * frame a keep map is built from the mask, each channel is inpainted as a float plane of original
 * values, the holes are optionally smoothed, and the hole pixels alone are written back. A problem
 * found in the second stage skips that frame and turns the final status into Error, while the loop
 * goes on.
 */
#include "host/lib/ImageInpaintingAlgorithm.h"

#include "host/core/Log.h"
#include "host/lib/Mask.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <opencv2/core.hpp>
#include <opencv2/photo.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace Ostrelan
{
	namespace
	{
		constexpr const char* kImageInpaintingAlgorithmCategory = "ImageInpaintingAlgorithm";
	}

	ImageInpaintingAlgorithm::ImageInpaintingAlgorithm(SharedImageSet* images, SharedImageSet* masks)
		: m_images(images)
		, m_masks(masks)
	{
	}

	ImageInpaintingAlgorithm::~ImageInpaintingAlgorithm() = default;

	void ImageInpaintingAlgorithm::compute()
	{
		setStatus(Running);
		if (!m_images)
		{
			LOG_ERROR(kImageInpaintingAlgorithmCategory, "No image set");
			setStatus(InvalidInput);
			return;
		}
		if (p_radius.value() < 0 || p_smoothingPasses.value() < 0)
		{
			LOG_ERROR(kImageInpaintingAlgorithmCategory, "Radius and smoothing passes must not be negative");
			setStatus(InvalidInput);
			return;
		}
		if (m_masks && m_masks->size() != 1 && m_masks->size() != m_images->size())
		{
			LOG_ERROR(kImageInpaintingAlgorithmCategory, "The mask set has " << m_masks->size() << " frames for " << m_images->size() << " images");
			setStatus(InvalidInput);
			return;
		}
		for (int f = 0; f < m_images->size(); ++f)
		{
			const ImageDescriptor& d = m_images->get(f)->descriptor();
			if (d.slices > 1)
			{
				LOG_ERROR(kImageInpaintingAlgorithmCategory, "Volumes are not supported");
				setStatus(InvalidInput);
				return;
			}
			if (m_masks)
			{
				const ImageDescriptor& md = m_masks->get(m_masks->size() == 1 ? 0 : f)->descriptor();
				if (md.width != d.width || md.height != d.height)
				{
					LOG_ERROR(kImageInpaintingAlgorithmCategory, "The mask of frame " << f << " does not have the frame's size");
					setStatus(InvalidInput);
					return;
				}
			}
		}

		const bool invert = p_invertMask.value();
		bool all = true;
		for (int f = 0; f < m_images->size(); ++f)
		{
			SharedImage& frame = *m_images->get(f);
			MemImage* mem = frame.mem();
			if (!mem)
			{
				LOG_ERROR(kImageInpaintingAlgorithmCategory, "Frame " << f << " has no readable copy");
				all = false;
				continue;
			}
			const ImageDescriptor d = mem->descriptor();
			const int w = d.width, h = d.height, channels = std::max(1, d.channels);
			const size_t n = size_t(w) * size_t(h);

			// keep[i]: pixel i is known (1) or to be filled (0).
			std::vector<uint8_t> keep(n, 1);
			if (m_masks)
			{
				const SharedImage& maskFrame = *m_masks->get(m_masks->size() == 1 ? 0 : f);
				const MemImage* maskMem = maskFrame.mem();
				if (!maskMem)
				{
					LOG_ERROR(kImageInpaintingAlgorithmCategory, "The mask of frame " << f << " has no readable copy");
					all = false;
					continue;
				}
				const ImageDescriptor& md = maskMem->descriptor();
				const size_t mc = size_t(std::max(1, md.channels));
				// Compares original values, since a stored 0 need not mean 0: with shift 1 and
				// scale 1, original 0 is stored as 1. The step of mc reads channel 0 of each mask
				// pixel, and a NaN counts as known.
				for (size_t i = 0; i < n; ++i)
					keep[i] = md.storageToOriginal(maskMem->valueDouble(i * mc)) != 0.0;
			}
			else
			{
				const std::shared_ptr<Mask> mask = frame.mask();
				// Stays null both for a frame without a mask and when the mask yields no explicit
				// image; the two cases share one error.
				std::unique_ptr<TypedImage<uint8_t>> explicitMask = mask ? mask->createExplicitMask(frame) : nullptr;
				if (!explicitMask)
				{
					LOG_ERROR(kImageInpaintingAlgorithmCategory, "Frame " << f << " has no usable mask");
					all = false;
					continue;
				}
				for (size_t i = 0; i < n; ++i)
					keep[i] = (*explicitMask)[i] != 0;
			}
			if (invert)
				for (uint8_t& k : keep)
					k = k ? 0 : 1;

			const size_t holes = size_t(std::count(keep.begin(), keep.end(), uint8_t(0)));
			// Also takes frames of zero size, where n is 0 as well, before the next test could
			// report them as having no known pixel.
			if (holes == 0)
				continue;
			if (holes == n)
			{
				LOG_ERROR(kImageInpaintingAlgorithmCategory, "Frame " << f << " has no known pixel to fill from");
				all = false;
				continue;
			}

			cv::Mat fill(h, w, CV_8UC1);
			// OpenCV fills where its mask is non-zero, the reverse of keep. Flat indexing works
			// because a newly allocated cv::Mat has no gaps between rows.
			for (size_t i = 0; i < n; ++i)
				fill.data[i] = keep[i] ? 0 : 255;
			for (int c = 0; c < channels; ++c)
			{
				cv::Mat source(h, w, CV_32FC1);
				// Holes enter as 0, so whatever they held before, NaN included, cannot reach the
				// inpainting.
				for (size_t i = 0; i < n; ++i)
					source.at<float>(int(i)) = keep[i] ? float(d.storageToOriginal(mem->valueDouble(i * size_t(channels) + size_t(c)))) : 0.0f;
				cv::Mat result;
				// Navier-Stokes: on float input the fast-marching variant overshoots far beyond the input range.
				cv::inpaint(source, fill, result, double(p_radius.value()), cv::INPAINT_NS);

				std::vector<float> values(result.ptr<float>(0), result.ptr<float>(0) + n);
				// A full copy, because the passes write holes only: after a swap the known pixels
				// must be present in both buffers.
				std::vector<float> next = values;
				for (int pass = 0; pass < p_smoothingPasses.value(); ++pass)
				{
					for (int y = 0; y < h; ++y)
						for (int x = 0; x < w; ++x)
						{
							const size_t i = size_t(y) * size_t(w) + size_t(x);
							if (keep[i])
								continue;
							double sum = 0.0;
							int count = 0;
							for (int dy = -1; dy <= 1; ++dy)
								for (int dx = -1; dx <= 1; ++dx)
								{
									const int xx = x + dx, yy = y + dy;
									if (xx < 0 || yy < 0 || xx >= w || yy >= h)
										continue;
									sum += values[size_t(yy) * size_t(w) + size_t(xx)];
									++count;
								}
							// The pixel itself is counted, so count is at least 1. Neighbours
							// outside the frame are left out of sum and count alike: in a frame of
							// at least 2 x 2 pixels a corner averages 4 values.
							next[i] = float(sum / count);
						}
					// Swapped after the whole pass, so the result does not depend on scan order
					// and the latest values are in `values`, even with zero passes.
					values.swap(next);
				}
				// Known pixels are skipped because the trip through float and the value mapping
				// could alter them.
				for (size_t i = 0; i < n; ++i)
					if (!keep[i])
						storeOriginal(*mem, i * size_t(channels) + size_t(c), double(values[i]));
			}
			// Reached only by frames whose holes were written; skipped frames are not marked.
			frame.setDirtyMem();
		}
		setStatus(all ? Success : Error);
	}
}
