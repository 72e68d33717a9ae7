/*
 * Turns each frame of a set into a label image by extracting one channel as floats and passing it
 * to ConnectivityAnalysis. Frames are handled one after another and gathered in a local set, which
 * becomes the output only when the last one has succeeded. compute() therefore has to finish with
 * Success before takeOutput() has anything to hand over.
 */
#include "host/lib/ConnectedComponentsAlgorithm.h"

#include "host/core/LogAndRefuse.h"
#include "host/lib/ConnectivityAnalysis.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <cstdint>
#include <limits>
#include <string>

namespace Ostrelan
{
	namespace
	{
		const char* const kConnectedComponentsAlgorithmCategory = "ConnectedComponentsAlgorithm";

		bool knownConnectivity(int c) { return c == 4 || c == 8 || c == 6 || c == 18 || c == 26; }
	}

	ConnectedComponentsAlgorithm::ConnectedComponentsAlgorithm(SharedImageSet* input)
		: m_input(input)
	{
	}

	ConnectedComponentsAlgorithm::~ConnectedComponentsAlgorithm() = default;

	void ConnectedComponentsAlgorithm::compute()
	{
		setStatus(Running);
		// Drops the result of an earlier run, so a refused or failed run cannot hand out old
		// labels.
		m_output.reset();
		if (!m_input)
			return setStatus(logAndRefuse(InvalidInput, kConnectedComponentsAlgorithmCategory, "No input set."));
		if (!knownConnectivity(connectivity))
			return setStatus(logAndRefuse(InvalidInput, kConnectedComponentsAlgorithmCategory, "Unknown connectivity " + std::to_string(connectivity) + "."));

		// An early return below destroys this set together with the frames already labelled, so no
		// partial result gets out.
		auto output = std::make_unique<SharedImageSet>();
		for (int i = 0; i < m_input->size(); ++i)
		{
			SharedImage* frame = m_input->get(i);
			const MemImage* mem = frame->syncMem() ? frame->mem() : nullptr;
			if (!mem)
				return setStatus(logAndRefuse(Failure, kConnectedComponentsAlgorithmCategory, "Frame " + std::to_string(i) + " has no CPU copy."));
			const ImageDescriptor& d = mem->descriptor();

			// Channel 0 as original values; NaN never equals the foreground, so it stays background.
			ImageDescriptor single(PixelType::Float, d.width, d.height, d.slices, 1);
			TypedImage<float> values(single);
			// Channels are interleaved, so the step of d.channels lands on channel 0: with 3
			// channels, pixel 2 is read at index 6. Converting to float gives the values the same
			// type as the foreground they are compared with.
			for (size_t p = 0; p < d.pixelCount(); ++p)
				values[p] = float(d.storageToOriginal(mem->valueDouble(p * size_t(d.channels))));

			ImageDescriptor labelDescriptor(PixelType::UShort, d.width, d.height, d.slices, 1);
			labelDescriptor.spacing = d.spacing;
			labelDescriptor.isMetric = d.isMetric;
			auto labels = std::make_shared<TypedImage<uint16_t>>(labelDescriptor);
			// A limit of 0 leaves the components in scan order, while a positive limit makes the
			// analysis sort them by size and keep at most that many.
			const int maximumCount = scanOrder ? 0 : int(std::numeric_limits<uint16_t>::max());
			const int count = ConnectivityAnalysis::computeConnectedComponents<float>(values, *labels, connectivity, 0,
																					 maximumCount, foreground);
			// Only a negative count is an error; a frame without foreground gives 0 and an
			// all-zero label image.
			if (count < 0)
				return setStatus(logAndRefuse(Failure, kConnectedComponentsAlgorithmCategory,
											  "Labelling frame " + std::to_string(i) + " failed (more than 65535 components?)."));
			auto image = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(labels));
			image->setMatrixToWorld(frame->matrixToWorld());
			output->add(image);
		}
		m_output = std::move(output);
		setStatus(Success);
	}

	OwningDataList ConnectedComponentsAlgorithm::takeOutput()
	{
		return takeOutputFrom(m_output);
	}
}
