#pragma once

// Evaluation of one image expression into one image, as the stencil operators and the integer fill use it.
// Include only in sources: it pulls in the whole expression engine.
#include "host/imagemath/ImageMath.h"
#include "host/imagemath/TypedEvaluation.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"

#include <memory>
#include <string>

namespace Ostrelan::CT::detail
{
	/// The pixel type whose C++ type holds the CPU copy (half float is kept as float).
	inline PixelType cpuPixelType(PixelType t)
	{
		return t == PixelType::HFloat ? PixelType::Float : t;
	}

	/// Evaluates expr into every channel of every pixel of target: on the GPU when the target has a
	/// floating-point type and the host's GPU evaluation accepts the tree, otherwise on the CPU in the C++
	/// type of the target's pixel type. The CPU path reads every operand in that same type, so an operand of
	/// another pixel type is refused before anything is written. Only a written CPU copy is marked as
	/// modified. Returns false, with the reason, when nothing was written.
	template <typename E>
	bool evaluateIntoImage(SharedImage& target, const E& expr, bool storageValues, std::string& why)
	{
		ImageMath::Array<SharedImage> leaf(&target, storageValues, ImageMath::MagFilter::Nearest, ImageMath::Wrap::ClampToEdge);
		// The GPU writes integer images through normalised textures, which saturate, while the system stores
		// integers rounded half away from zero with their low bits kept (300 in an unsigned 8-bit image is 44).
		// That rule holds on the CPU only, so only floating-point targets are offered to the GPU.
		const PixelType targetType = target.descriptor().pixelType;
		const bool floatingTarget = targetType == PixelType::Float || targetType == PixelType::HFloat || targetType == PixelType::Double;
		if (floatingTarget && leaf.assignGl(expr))
			return true;

		// The CPU copies are made (or brought up to date from newer GPU copies) here, on the calling thread.
		target.syncMem();
		const std::shared_ptr<MemImage> mem = target.sharedMem();
		if (!mem)
		{
			why = "the output image has no CPU copy";
			return false;
		}
		const PixelType type = cpuPixelType(mem->descriptor().pixelType);
		std::string problem;
		expr.visitLeaves([&](const auto& operand) {
			if (!problem.empty())
				return;
			if (!operand.image())
				problem = "an operand has no image";
			else if (!operand.image()->syncMem())
				problem = "an operand has no CPU copy";
			else if (cpuPixelType(operand.image()->descriptor().pixelType) != type)
				problem = "an operand of pixel type " + pixelTypeName(operand.image()->descriptor().pixelType) +
						  " cannot be evaluated into an image of pixel type " + pixelTypeName(mem->descriptor().pixelType);
		});
		if (!problem.empty())
		{
			why = problem;
			return false;
		}

		bool written = false;
		const bool known = dispatchPixelType(type, [&](auto tag) {
			using T = decltype(tag);
			written = ImageMath::internal::evaluateTyped(dynamic_cast<TypedImage<T>*>(mem.get()), storageValues, expr.template toTyped<T>(), why);
		});
		if (!known)
		{
			why = "the output's pixel type " + std::to_string(int(mem->descriptor().pixelType)) + " has no CPU evaluation";
			return false;
		}
		if (!written)
			return false;
		target.setDirtyMem();
		return true;
	}
}

namespace Ostrelan::CT::detail
{
	/// Evaluates a stencil over input into output. A stencil reads the neighbours of each pixel, so when
	/// input and output are the same image the result is formed in a copy first and then copied over.
	template <typename E>
	bool evaluateStencil(const SharedImage& input, SharedImage& output, const E& expr, std::string& why)
	{
		if (&input != &output)
			return evaluateIntoImage(output, expr, false, why);
		const std::unique_ptr<SharedImage> result = output.clone();
		if (!evaluateIntoImage(*result, expr, false, why))
			return false;
		const ImageMath::Array<const SharedImage> copy(result.get(), true);
		return evaluateIntoImage(output, copy, true, why);
	}

	/// The offset leaf that reads the leaf's image shifted by (dx, dy, dz) pixels along the image's own x, y
	/// and z axes. Unlike the host's offset view it never moves axes of extent 1 behind longer ones, so that a
	/// stencil takes its differences along the image's real axes for every shape (W x 1 x D, 1 x H x 1, ...).
	template <typename Leaf>
	auto shiftedLeaf(const Leaf& leaf, int dx, int dy, int dz)
	{
		const ImageDescriptor d = leaf.imgDesc();
		const int offset[3] = {dx, dy, dz};
		const int extent[3] = {d.width, d.height, d.slices};
		auto shifted = leaf.offsetView(offset, extent);
		ImageMath::OffsetBlock block;
		block.offset = {dx, dy, dz};
		block.extent = {d.width, d.height, d.slices};
		shifted.setOffsetBlock(block);
		return shifted;
	}
}
