/*
 * Closes dead-pixel regions by repeated 3 x 3 averaging directly in the frames' CPU memory. One
 * mask serves all selected frames, so the hole search and the neighbour count are done once per
 * pixel while the sums are kept per frame. Two hole maps drive the passes: one is read during a
 * pass, the other collects what is still open and replaces it afterwards. Once the passes end, the
 * frames are marked as changed in memory.
 */
#include "ct/processing/preprocessing/HoleFilling.h"

#include "ct/processing/preprocessing/PreProcessingUtils.h"

#include "host/core/Log.h"
#include "host/core/LoggingTimer.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <vector>

namespace Ostrelan::CT::PreProcessing
{
	namespace
	{
		constexpr int kMaxPasses = 10000;
		// The comparison is strict, so a 128 x 128 frame, exactly 16384 pixels, still runs on one
		// thread.
		constexpr int64_t kParallelPixels = 16384;

		/// The CPU pixels of the selected frames, or empty (logged) when one is not a T frame of the size.
		template <typename T>
		std::vector<T*> framePixels(SharedImageSet& set, int width, int height)
		{
			// Collected completely before any pixel is written, so one unsuitable frame stops the
			// run with all frames untouched.
			std::vector<T*> frames;
			for (const std::shared_ptr<SharedImage>& frame : set.selectedImages())
			{
				auto* typed = dynamic_cast<TypedImage<T>*>(frame->mem());
				if (!typed || typed->descriptor().width != width || typed->descriptor().height != height || typed->descriptor().channels != 1)
				{
					LOG_ERROR(kLogCategory, "fillHoles(): every frame must be a single-channel " << width << " x " << height
											<< " image of the set's pixel type; no hole was filled.");
					return {};
				}
				frames.push_back(typed->pointer());
			}
			return frames;
		}

		/// One fill pass over the current holes: returns how many it filled.
		template <typename T>
		int64_t fillPass(const std::vector<T*>& frames, const ImageDescriptor& layout, const std::vector<uint8_t>& holes,
			std::vector<uint8_t>& remaining)
		{
			const int64_t n = int64_t(holes.size());
			int64_t filled = 0;
			// Small frames are not worth waking the threads for (every pass is one parallel region).
#pragma omp parallel reduction(+ : filled) if (n > kParallelPixels)
			{
				// Declared inside the parallel region, so each thread has its own sums and
				// allocates them once, not once per pixel.
				std::vector<double> sums(frames.size());
#pragma omp for schedule(static)
				for (int64_t i = 0; i < n; ++i)
				{
					if (!holes[size_t(i)])
						continue;
					const Eigen::Vector4i p = layout.coord(size_t(i));
					std::fill(sums.begin(), sums.end(), 0.0);
					int count = 0;
					for (int y = p.y() - 1; y <= p.y() + 1; ++y)
						for (int x = p.x() - 1; x <= p.x() + 1; ++x)
						{
							// Cuts the window at the image border; a corner pixel has at most
							// three neighbours to average.
							if (!layout.hasIndex(x, y, 0, 0))
								continue;
							const size_t j = layout.index(x, y, 0, 0);
							// This also skips the centre, which is itself a hole. It keeps threads
							// apart as well: values are read only from non-holes and written only
							// to holes, so no thread reads a pixel that another one is writing.
							if (holes[j])
								continue;
							for (size_t f = 0; f < frames.size(); ++f)
								sums[f] += double(frames[f][j]);
							++count;
						}
					// A hole without a valid neighbour keeps its value until a later pass reaches it.
					if (count == 0)
						continue;
					// For an integer type, neighbours 10, 11 and 13 sum to 34, and 34 / 3 is
					// stored as 11.
					for (size_t f = 0; f < frames.size(); ++f)
						frames[f][i] = static_cast<T>(sums[f] / count);
					// Only the second map is changed. Clearing the entry in holes would let later
					// pixels of the same pass use this value, and the result would depend on scan
					// order and thread timing.
					remaining[size_t(i)] = 0;
					++filled;
				}
			}
			return filled;
		}
	}

	template <typename T>
	int64_t fillHoles(SharedImageSet* set, const ExplicitMask* mask)
	{
		LoggingTimer timer("fillHoles()", kTimerCategory, true, 1, true);
		if (!set || set->empty())
		{
			LOG_ERROR(kLogCategory, "Empty SharedImageSet -- Computation will be aborted");
			return -1;
		}
		ImageDescriptor layout = set->get(-1)->descriptor();
		// Reduced to one slice and one channel, so that the descriptor's index and coord calls
		// address a single plane, like the mask and the frame pointers.
		layout.slices = 1;
		layout.channels = 1;
		const TypedImage<uint8_t>* maskImage = mask ? mask->maskImageTyped() : nullptr;
		if (!maskImage || maskImage->descriptor().width != layout.width || maskImage->descriptor().height != layout.height)
		{
			LOG_ERROR(kLogCategory, "fillHoles(): the dead-pixel mask must have the width and height of the frames; no hole was filled.");
			return -1;
		}
		const std::vector<T*> frames = framePixels<T>(*set, layout.width, layout.height);
		if (frames.empty())
			return -1;

		const size_t pixels = size_t(layout.width) * size_t(layout.height);
		std::vector<uint8_t> holes(pixels);
		int64_t total = 0;
		for (size_t i = 0; i < pixels; ++i)
		{
			// The comparison reduces any non-zero byte to 1, so a mask that stores 255 is still
			// counted as one hole per pixel.
			holes[i] = (*maskImage)[i] != 0;
			total += holes[i];
		}
		std::vector<uint8_t> remaining = holes;
		int64_t fixed = 0;
		// A 5 x 5 hole surrounded by valid pixels closes in three passes of 16, 8 and 1 pixels.
		// With no holes at all the loop does not run and the result is 0.
		for (int pass = 0; fixed < total && pass < kMaxPasses; ++pass)
		{
			const int64_t filled = fillPass(frames, layout, holes, remaining);
			// A pass without progress leaves the map unchanged, so further passes would find the
			// same situation; this happens when the mask covers the whole frame.
			if (filled == 0)
				break;
			fixed += filled;
			holes = remaining;
		}
		// The pixels were written through raw pointers, so the frames have to be told that their
		// memory changed.
		for (const std::shared_ptr<SharedImage>& frame : set->selectedImages())
			frame->setDirtyMem();
		if (fixed < total)
			LOG_WARN(kLogCategory, "Number of max iterations reached while not all holes couls be closed.");
		LOG_INFO(kLogCategory, "Fixed " << fixed << "/" << total << " holes.");
		return fixed;
	}

	int64_t fillHolesOfPixelType(SharedImageSet& set, const ExplicitMask& mask)
	{
		// An empty set has no frame to take a pixel type from; the float version serves only to
		// log the error and return −1.
		if (set.empty())
			return fillHoles<float>(&set, &mask);
		int64_t result = -1;
		// Only the type of the tag matters, not its value. The result stays −1 unless the dispatch
		// calls the lambda.
		dispatchPixelType(set.get(-1)->descriptor().pixelType, [&](auto tag) { result = fillHoles<decltype(tag)>(&set, &mask); });
		return result;
	}

	// The template's body is in this source file, so each element type that callers elsewhere use
	// must be instantiated here.
	template int64_t fillHoles<int8_t>(SharedImageSet*, const ExplicitMask*);
	template int64_t fillHoles<uint8_t>(SharedImageSet*, const ExplicitMask*);
	template int64_t fillHoles<int16_t>(SharedImageSet*, const ExplicitMask*);
	template int64_t fillHoles<uint16_t>(SharedImageSet*, const ExplicitMask*);
	template int64_t fillHoles<int32_t>(SharedImageSet*, const ExplicitMask*);
	template int64_t fillHoles<uint32_t>(SharedImageSet*, const ExplicitMask*);
	template int64_t fillHoles<float>(SharedImageSet*, const ExplicitMask*);
	template int64_t fillHoles<double>(SharedImageSet*, const ExplicitMask*);
}
