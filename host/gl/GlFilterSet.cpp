/*
 * Applies one filter to each frame of an image set, writing either a new set or the input's own
 * frames. Both ways go through filterFrames, which checks the preconditions with ready() and
 * collects the results in separate images; only when all frames have succeeded are these results
 * published or assigned back. The outcome is recorded in the algorithm's status: Running from
 * ready() on, then InvalidInput, Failure or Success.
 */
#include "host/gl/GlFilterSet.h"

#include "host/core/Log.h"
#include "host/gl/GlGradientFilter.h"
#include "host/gl/GlNoiseFilter.h"
#include "host/gl/GlGaussianFilter.h"
#include "host/lib/DataList.h"
#include "host/lib/GlImage.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan
{
	namespace
	{
		/// A new image of the frame's layout and placement, where the frame keeps its newer copy.
		std::shared_ptr<SharedImage> blankLike(const SharedImage& frame)
		{
			std::shared_ptr<SharedImage> image;
			// Starting on the GPU is worthwhile only if the frame's newer data is there; otherwise
			// the new image starts in memory.
			if (frame.hasGl() && frame.isGlCurrent())
			{
				auto gl = std::make_unique<GlImage>(frame.descriptor());
				if (gl->isValid())
					image = std::make_shared<SharedImage>(std::move(gl));
			}
			// Also reached when the GPU image could not be created, so the function still returns
			// an image.
			if (!image)
				image = std::make_shared<SharedImage>(MemImage::create(frame.descriptor()));
			image->setMatrix(frame.matrix());
			image->setMask(frame.mask());
			return image;
		}
	}

	GlFilterSet::GlFilterSet(SharedImageSet* input, int kind, GlFilter* filter)
		: m_input(input)
		, m_kind(kind)
		, m_filter(filter)
	{
		// A given filter takes precedence over the kind, which is then only stored; the caller
		// keeps ownership and must keep the filter alive.
		if (m_filter)
			return;
		if (kind == Smoothing)
			m_ownFilter = std::make_unique<GlGaussianFilter>();
		else if (kind == Noise)
			m_ownFilter = std::make_unique<GlNoiseFilter>();
		else if (kind == GradientMagnitude)
			m_ownFilter = std::make_unique<GlGradientFilter>();
		// Stays null for a kind without a branch above, such as 5; ready() reports that on the
		// next run.
		m_filter = m_ownFilter.get();
	}

	void GlFilterSet::setInput(const DataList& data)
	{
		m_input = data.getImage();
	}

	void GlFilterSet::setHalfKernelSize(double size)
	{
		// The cast yields null for another filter type and also for a null filter, so both cases
		// are ignored.
		if (auto* smoothing = dynamic_cast<GlGaussianFilter*>(m_filter))
			smoothing->setHalfKernelSize(size);
	}

	void GlFilterSet::setMetricMode(bool metric)
	{
		if (auto* smoothing = dynamic_cast<GlGaussianFilter*>(m_filter))
			smoothing->setMetricMode(metric);
		else if (auto* gradient = dynamic_cast<GlGradientFilter*>(m_filter))
			gradient->setMetricMode(metric);
	}

	void GlFilterSet::compute()
	{
		if (m_inPlace)
			filterAllInPlace();
		else
			filterAll();
	}

	// Defined here because the header only declares GlFilter and SharedImageSet, which the
	// unique_ptr members must see complete to destroy.
	GlFilterSet::~GlFilterSet() = default;

	bool GlFilterSet::ready()
	{
		setStatus(Running);
		if (!m_input || !m_filter)
		{
			LOG_ERROR("GlFilterSet", (m_input ? "There is no filter of kind " + std::to_string(m_kind) + "." : "There is no input set."));
			setStatus(InvalidInput);
			return false;
		}
		return true;
	}

	bool GlFilterSet::filterFrames(std::vector<std::shared_ptr<SharedImage>>& results)
	{
		if (!ready())
			return false;
		for (int i = 0; i < m_input->size(); ++i)
		{
			SharedImage* frame = m_input->get(i);
			// Filtering into a fresh image leaves the input frame in place, so a failure at a
			// later frame cannot leave the set half filtered.
			auto image = blankLike(*frame);
			if (!m_filter->filter(*frame, *image))
			{
				LOG_ERROR("GlFilterSet", "Filtering frame " << i << " failed.");
				setStatus(Failure);
				return false;
			}
			results.push_back(image);
		}
		return true;
	}

	bool GlFilterSet::filterAll()
	{
		// Dropped before the run, so that a failure does not leave an earlier result to be taken
		// as this one's.
		m_output.reset();
		std::vector<std::shared_ptr<SharedImage>> results;
		if (!filterFrames(results))
			return false;
		auto output = m_input->clone(SharedImageSet::WithoutImages);
		for (int i = 0; i < int(results.size()); ++i)
		{
			output->add(results[size_t(i)]);
			// Set after add, when index i refers to the frame just added.
			output->setTimestamp(m_input->timestamp(i), i);
		}
		m_output = std::move(output);
		setStatus(Success);
		return true;
	}

	bool GlFilterSet::filterAllInPlace()
	{
		std::vector<std::shared_ptr<SharedImage>> results;
		if (!filterFrames(results))
			return false;
		for (int i = 0; i < int(results.size()); ++i)
		{
			SharedImage* frame = m_input->get(i);
			const SharedImage& result = *results[size_t(i)];
			// Hands over whichever copy the filter left current, as the other may be missing or
			// out of date.
			if (result.isGlCurrent())
				frame->assign(std::const_pointer_cast<GlImage>(result.hasGl()));
			else
				frame->assign(result.sharedMem());
		}
		setStatus(Success);
		return true;
	}

	OwningDataList GlFilterSet::takeOutput()
	{
		return takeOutputFrom(m_output);
	}
}
