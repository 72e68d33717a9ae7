#pragma once

#include "host/core/PixelType.h"
#include "host/lib/Selection.h"

#include <memory>
#include <optional>
#include <vector>

namespace Ostrelan
{
	class SharedImage;
	class SharedImageSet;
}

namespace Ostrelan::CT::detail
{
	class GlWorkImages;

	/// A window onto a projection set that holds images for only as many frames as are worked on at a
	/// time. Its container has as many frames as the source; while frames share one shape, frame i refers
	/// to pool image i mod n. Before each subset the owner selects the subset's frames in the container and
	/// calls updateSparseSharedImageSet, which hands the pool images to the selected frames in order.
	struct SparseSharedImageSet
	{
		/// The pool, shared with the container's frames.
		std::vector<std::shared_ptr<SharedImage>> images;
		/// The set whose frames refer to pool images.
		std::unique_ptr<SharedImageSet> container;
		/// The set the window was made from (borrowed).
		const SharedImageSet* source = nullptr;

		SparseSharedImageSet();
		SparseSharedImageSet(SparseSharedImageSet&& other) noexcept;
		SparseSharedImageSet& operator=(SparseSharedImageSet&& other) noexcept;
		SparseSharedImageSet(const SparseSharedImageSet&) = delete;
		SparseSharedImageSet& operator=(const SparseSharedImageSet&) = delete;
		/// Releases the container first, then the pool.
		~SparseSharedImageSet();
	};

	/// A set with the source's set-level content and one new, uninitialised image per source frame (on the
	/// GPU where the source frame has a GPU copy), each with the frame's descriptor (value mapping reset to
	/// the identity, pixel type replaced when given, channel count replaced when channels > 0), mask and
	/// matrix; the source's selection is copied. Deformations are not carried over. With workImages, the GPU
	/// images come from that pool (their content is then what the pool's last taker left).
	std::unique_ptr<SharedImageSet> cloneContainer(const SharedImageSet& source, std::optional<PixelType> pixelType, int channels,
		GlWorkImages* workImages = nullptr);

	/// A window of numImages images onto the source (-1: one per frame; frames of different shapes also
	/// get one image each). Throws std::invalid_argument for numImages 0 on a source with frames, where
	/// no frame could ever receive an image.
	SparseSharedImageSet createSparseSharedImageSetContainer(const SharedImageSet& source, int numImages,
		std::optional<PixelType> pixelType, int channels);

	/// Hands the pool images to the container's selected frames in order, with the source frames' matrix,
	/// mask and deformation. Throws std::invalid_argument, changing nothing, when more frames are selected
	/// than the pool holds images.
	void updateSparseSharedImageSet(const SparseSharedImageSet& window);

	/// The number of frames the set's selection designates under the policy (0 for a null or empty set).
	int countSelectedFrames(const SharedImageSet* set, Selection::NonePolicy policy);
}
