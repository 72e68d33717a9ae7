#pragma once

#include "host/imagemath/DeviceStrategy.h"

#include <memory>
#include <optional>
#include <vector>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::ImageMath
{
	class ExprBase;
	namespace internal
	{
		class GlExprInterface;
	}
}

// How the GPU operators meet their input and update expressions. The projector and the identity operator
// read their input through an "exprIn" shader include: the caller's expression when the GPU can read every
// leaf of it, otherwise a plain leaf over the input evaluated into a float work set first. The convolution
// filter reads image sets, so it evaluates any input other than x itself first. Results computed into a
// work set reach y by a copy or through the update expression on the CPU.
namespace Ostrelan::CT::detail
{
	/// Whether input is a plain leaf over x (read as it is by the operator's program).
	bool isPlainLeafOver(const ImageMath::ExprBase& input, const SharedImageSet& x);

	/// The set the operator reads: x for a plain leaf over x, otherwise input evaluated into a float copy
	/// of x's frames with the given channel count, kept alive by holder; null when the evaluation was
	/// refused (logged by the expression engine).
	const SharedImageSet* evaluatedInput(const ImageMath::ExprBase& input, const SharedImageSet& x, int channels,
		std::unique_ptr<SharedImageSet>& holder);

	/// Whether a GPU pass can read every image leaf of the tree for the listed frames: a tree that may run on
	/// the GPU, no CPU-only typed or offset leaves, no leaf without image, at most four channels per image,
	/// pixel types with an exact GPU form (not double, and not 32-bit integers, which pass through 24-bit
	/// float mantissas on the GPU), and sets that hold those frames (or one image for all). 8-bit images are
	/// not read with linear filtering (readFilter, or the leaf's own filter when none is given): the GL
	/// filters normalised 8-bit textures in reduced fixed-point precision.
	bool readableOnGpu(const ImageMath::internal::GlExprInterface& node, const std::vector<int>& frames,
		std::optional<ImageMath::MagFilter> readFilter = std::nullopt);

	/// Whether some image leaf of the tree reads the set or one of its images (a pass drawing into the set
	/// must then not read it).
	bool readsSet(const ImageMath::internal::GlExprInterface& node, const SharedImageSet& set);

	/// The number of textures that a GPU pass binds for the tree's image leaves when it reads indexCount
	/// frames through one include: indexCount per set leaf of more than one image, 1 per other leaf; leaves
	/// that share a GLSL name (same source and leaf kind) count once.
	int textureCount(const ImageMath::internal::GlExprInterface& node, int indexCount);

	/// The expression that a GPU pass reads as its "exprIn" include (owned by the caller): a copy of input
	/// when readableOnGpu holds for the frames of x that the pass reads (with the filter the pass reads it
	/// with) and its leaves need at most textureBudget textures for one frame, otherwise a plain leaf over
	/// input evaluated into a float work set laid out like x (kept alive by holder). Null when that
	/// evaluation was refused (logged by the expression engine). evaluatedFirst tells which form was taken.
	std::unique_ptr<ImageMath::ExprBase> gpuInputExpression(const ImageMath::ExprBase& input, const SharedImageSet& x,
		const std::vector<int>& frames, int channels, std::optional<ImageMath::MagFilter> readFilter, int textureBudget,
		std::unique_ptr<SharedImageSet>& holder, bool& evaluatedFirst);

	/// Writes the listed frames of result (a float work set laid out like y) into y, converted to y's pixel
	/// types and value mappings; the other frames keep their content. False when the copy was refused.
	bool copyFrames(const SharedImageSet& result, SharedImageSet& y, const std::vector<int>& frames);

	/// Applies update to the listed frames of y from result, which holds the operator's output for them;
	/// the other frames keep their content and y's selection is restored afterwards. The Variable reads the
	/// result converted to y's pixel types (the CPU engine combines operands of one pixel type only). False
	/// when the update was refused (logged by the expression engine; y unchanged).
	bool applyUpdateToFrames(const ImageMath::ExprBase& update, SharedImageSet& y, SharedImageSet& result, const std::vector<int>& frames);
}
