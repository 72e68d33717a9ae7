/*
 * Builds work sets shaped like a source set, either with one new image per frame (cloneContainer)
 * or as a window whose frames share a smaller pool of images. A window is created once; then, for
 * each subset, the caller selects frames in the container and calls updateSparseSharedImageSet,
 * which deals out the pool images. The window borrows its source and reads matrices, masks and
 * deformations from it on every update, so the source must outlive that use.
 */
#include "ct/data/SparseSharedImageSet.h"

#include "ct/data/GlWorkImages.h"

#include "host/lib/GlImage.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <stdexcept>
#include <string>

namespace Ostrelan::CT::detail
{
	namespace
	{
		// Resets the value mapping, since the new pixels will not be stored under the source's
		// shift and scale. No pixel type, or a channel count below 1, keeps the source's.
		ImageDescriptor newDescriptor(const ImageDescriptor& source, std::optional<PixelType> pixelType, int channels)
		{
			ImageDescriptor d = source;
			d.shift = 0.0;
			d.scale = 1.0;
			if (pixelType)
				d.pixelType = *pixelType;
			if (channels >= 1)
				d.channels = channels;
			return d;
		}

		/// A new image on the GPU when asked and possible (a GPU copy needs a context and a pixel type with a
		/// GPU form), else in CPU memory, so a work set is always usable. The GPU image comes from workImages
		/// when given.
		std::shared_ptr<SharedImage> newImage(const ImageDescriptor& d, bool onGpu, GlWorkImages* workImages = nullptr)
		{
			if (onGpu && d.pixelType != PixelType::Double)
			{
				if (std::shared_ptr<GlImage> gl = workImage(workImages, d))
					return std::make_shared<SharedImage>(std::move(gl));
			}
			return std::make_shared<SharedImage>(MemImage::create(d));
		}
	}

	namespace
	{
		/// Per-frame data (a projection's source and detector geometry) belongs to the frame, not to its
		/// pixels: a set shaped like the source carries it, so that work sets of projections keep their
		/// geometry.
		void copyFrameComponents(const SharedImageSet& source, SharedImageSet& target, int frame)
		{
			// A frame beyond either component list is skipped silently, so callers add the frame
			// to the target first.
			if (frame < source.elementwiseComponents().size() && frame < target.elementwiseComponents().size())
				target.mutableComponents(frame) = source.elementwiseComponents().element(frame);
		}
	}

	SparseSharedImageSet::SparseSharedImageSet() = default;

	SparseSharedImageSet::SparseSharedImageSet(SparseSharedImageSet&& other) noexcept
		: images(std::move(other.images))
		, container(std::move(other.container))
		, source(other.source)
	{
		// The moved-from window keeps its source pointer, but its null container makes
		// updateSparseSharedImageSet return at once.
		other.images.clear();
	}

	SparseSharedImageSet& SparseSharedImageSet::operator=(SparseSharedImageSet&& other) noexcept
	{
		if (this != &other)
		{
			// The old container goes before the old pool, in the same order as in the destructor.
			container.reset();
			images.clear();
			images = std::move(other.images);
			other.images.clear();
			container = std::move(other.container);
			source = other.source;
		}
		return *this;
	}

	SparseSharedImageSet::~SparseSharedImageSet()
	{
		container.reset();
		images.clear();
	}

	std::unique_ptr<SharedImageSet> cloneContainer(const SharedImageSet& source, std::optional<PixelType> pixelType, int channels,
		GlWorkImages* workImages)
	{
		std::unique_ptr<SharedImageSet> clone = source.clone(SharedImageSet::WithoutImages);
		for (int i = 0; i < source.size(); ++i)
		{
			const SharedImage* frame = source.get(i);
			clone->add(newImage(newDescriptor(frame->descriptor(), pixelType, channels), source.hasGl(i), workImages));
			if (std::shared_ptr<Mask> mask = frame->mask())
				clone->setMask(mask, i);
			clone->setMatrix(source.matrix(i), i, false);
			copyFrameComponents(source, *clone, i);
		}
		// Set last, when the frames it may name have been added.
		clone->setSelection(source.selection());
		return clone;
	}

	SparseSharedImageSet createSparseSharedImageSetContainer(const SharedImageSet& source, int numImages,
		std::optional<PixelType> pixelType, int channels)
	{
		const int frames = source.size();
		bool sameShape = true;
		for (int i = 1; i < frames && sameShape; ++i)
			sameShape = source.get(0)->descriptor().isApprox(source.get(i)->descriptor(), 32 | 64);
		int n = numImages;
		// Frames of different shapes cannot take turns on one image, so the requested number is
		// then overridden, even when it is 0.
		if (numImages < 0 || !sameShape)
			n = frames;
		// Zero images would make `i % n` below a division by zero. An empty source passes, because
		// the loop does not run for it.
		if (n == 0 && frames > 0)
			throw std::invalid_argument("A sparse image-set window needs at least one image for a set of " + std::to_string(frames) + " frames");

		SparseSharedImageSet window;
		window.source = &source;
		// When n exceeds the number of frames, the surplus slots stay null: 8 images for 5 frames
		// leave slots 5 to 7 empty.
		window.images.resize(size_t(n));
		window.container = source.clone(SharedImageSet::WithoutImages);
		for (int i = 0; i < frames; ++i)
		{
			const SharedImage* frame = source.get(i);
			if (i < n)
			{
				auto image = newImage(newDescriptor(frame->descriptor(), pixelType, channels), frame->hasGl() != nullptr);
				image->setMatrix(frame->matrix());
				if (auto mask = frame->mask())
					image->setMask(mask);
				if (auto deformation = frame->deformation())
					image->setDeformation(deformation);
				window.images[size_t(i)] = image;
			}
			// With 5 frames and n = 2, frames 0, 2 and 4 share image 0 and frames 1 and 3 share
			// image 1. The first n passes make the images, so the slot is filled by the time a
			// later frame refers to it.
			window.container->add(window.images[size_t(i % n)]);
			copyFrameComponents(source, *window.container, i);
		}
		return window;
	}

	void updateSparseSharedImageSet(const SparseSharedImageSet& window)
	{
		SharedImageSet* container = window.container.get();
		// With as many images as frames, each frame already has its own image and nothing needs
		// dealing out.
		if (!container || !window.source || window.images.size() == size_t(container->size()))
			return;
		const Selection selection = container->selection();
		// An empty selection counts as all frames, so a window of 3 images on 10 frames throws
		// unless a subset is selected.
		const int selected = countSelectedFrames(container, Selection::EmptyIsAll);
		if (selected > int(window.images.size()))
			throw std::invalid_argument("Cannot update a sparse image-set window: " + std::to_string(selected) +
				" frames are selected but the window holds " + std::to_string(window.images.size()) + " images");
		size_t k = 0;
		for (int i = 0; i < container->size(); ++i)
		{
			if (!selection.isSelected(i, Selection::EmptyIsAll))
				continue;
			// k counts selected frames, not frame numbers. With 3 images, frames 0 and 3 start out
			// sharing image 0; selected together they get images 0 and 1. Frames not selected keep
			// their old reference, even to an image now in use by another frame.
			const std::shared_ptr<SharedImage>& image = window.images[k++];
			if (!image)
				throw std::invalid_argument("Cannot update a sparse image-set window: pool image " + std::to_string(k - 1) + " was never made");
			container->replace(i, image);
			container->setMatrix(window.source->matrix(i), i, false);
			// Null masks and deformations are passed on too, so that nothing remains from the
			// frame that used the image before.
			container->setMask(window.source->mask(i), i);
			container->setDeformation(window.source->deformation(i), i);
		}
	}

	int countSelectedFrames(const SharedImageSet* set, Selection::NonePolicy policy)
	{
		if (!set || set->size() == 0)
			return 0;
		const Selection& selection = set->selection();
		// For 10 frames without a selection the result is 10 under EmptyIsAll, 1 under
		// EmptyIsFocus and 0 otherwise.
		if (selection.size() == 0)
		{
			if (policy == Selection::EmptyIsAll)
				return set->size();
			return policy == Selection::EmptyIsFocus ? 1 : 0;
		}
		return selection.size();
	}
}
