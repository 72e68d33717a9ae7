/*
 * Interleaves the pixels of several image sets, frame by frame, into wider pixels. compute first
 * lets mismatch() compare every input with the first, then collects the CPU copies of a frame,
 * allocates the merged frame and fills it one input at a time. The result grows in a local set and
 * reaches m_output only after the last frame, so an error halfway leaves no partial output for
 * takeOutput.
 */
#include "host/lib/MergeChannelsAlgorithm.h"

#include "host/core/Log.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <cstring>
#include <string>

namespace Ostrelan
{
	namespace
	{
		constexpr const char* kMergeChannelsAlgorithmCategory = "MergeChannelsAlgorithm";
	}

	MergeChannelsAlgorithm::MergeChannelsAlgorithm(std::vector<const SharedImageSet*> inputs)
		: m_inputs(std::move(inputs))
	{
	}

	MergeChannelsAlgorithm::~MergeChannelsAlgorithm() = default;

	std::string MergeChannelsAlgorithm::mismatch() const
	{
		if (m_inputs.empty())
			return "there is nothing to merge";
		// This pass has to come first: the comparison below dereferences every input without
		// further checks.
		for (size_t k = 0; k < m_inputs.size(); ++k)
			if (!m_inputs[k] || m_inputs[k]->empty())
				return "input " + std::to_string(k) + " holds no images";
		const SharedImageSet& first = *m_inputs.front();
		for (size_t k = 1; k < m_inputs.size(); ++k)
		{
			const SharedImageSet& other = *m_inputs[k];
			if (other.size() != first.size())
				return "input " + std::to_string(k) + " has " + std::to_string(other.size()) + " frames, input 0 has " +
					   std::to_string(first.size());
			for (int i = 0; i < first.size(); ++i)
			{
				const ImageDescriptor& a = first.get(i)->descriptor();
				const ImageDescriptor& b = other.get(i)->descriptor();
				// Channel counts are left out on purpose of the merge, as they may differ between
				// inputs. Spacing and placement are not compared either; those of input 0 win.
				if (a.dimensions() != b.dimensions() || a.pixelType != b.pixelType || a.shift != b.shift || a.scale != b.scale)
					return "frame " + std::to_string(i) + " of input " + std::to_string(k) +
						   " differs from input 0 in size, pixel type or value mapping";
			}
		}
		return {};
	}

	void MergeChannelsAlgorithm::compute()
	{
		setStatus(Running);
		m_output.reset();
		if (const std::string why = mismatch(); !why.empty())
		{
			LOG_ERROR(kMergeChannelsAlgorithmCategory, "The channels cannot be merged: " << why << ".");
			setStatus(InvalidInput);
			return;
		}
		const SharedImageSet& first = *m_inputs.front();
		auto output = std::make_unique<SharedImageSet>();
		for (int i = 0; i < first.size(); ++i)
		{
			// Starting from a copy of input 0's descriptor carries over its spacing and value
			// mapping; only the channel count is replaced.
			ImageDescriptor descriptor = first.get(i)->descriptor();
			int channels = 0;
			std::vector<std::shared_ptr<MemImage>> sources;
			for (const SharedImageSet* input : m_inputs)
			{
				// mem() makes the CPU copy of a frame that lives on the GPU only.
				input->get(i)->mem();
				// Shared ownership keeps each CPU copy alive until the frame has been merged.
				std::shared_ptr<MemImage> mem = input->get(i)->sharedMem();
				if (!mem)
				{
					LOG_ERROR(kMergeChannelsAlgorithmCategory, "Frame " << i << " has no CPU copy that could be read.");
					setStatus(InvalidInput);
					return;
				}
				channels += mem->descriptor().channels;
				sources.push_back(std::move(mem));
			}
			descriptor.channels = channels;
			std::unique_ptr<MemImage> merged = MemImage::create(descriptor);
			const size_t pixels = descriptor.pixelCount();
			const size_t typeSize = sources.front()->descriptor().typeSize();
			auto* out = static_cast<unsigned char*>(merged->data());
			// Channels already filled in each output pixel, that is, where the next input's
			// channels begin.
			size_t offset = 0;
			for (const auto& source : sources)
			{
				const int c = source->descriptor().channels;
				const auto* in = static_cast<const unsigned char*>(source->data());
				// Offsets count channel values and become bytes through typeSize. With inputs of 1
				// and 2 channels, channels is 3: the first input fills value 3p of the output, the
				// second, at offset 1, fills 3p + 1 and 3p + 2.
				for (size_t p = 0; p < pixels; ++p)
					std::memcpy(out + (p * size_t(channels) + offset) * typeSize, in + p * size_t(c) * typeSize, size_t(c) * typeSize);
				offset += size_t(c);
			}
			output->add(std::move(merged));
			// One frame is added per pass, so index i is the frame just added.
			output->get(i)->setMatrixToWorld(first.get(i)->matrixToWorld());
		}
		m_output = std::move(output);
		setStatus(Success);
	}

	OwningDataList MergeChannelsAlgorithm::takeOutput()
	{
		return takeOutputFrom(m_output);
	}
}
