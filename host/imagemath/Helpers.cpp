/*
 * Searches expression trees for particular leaves and works out the layout of nodes that join
 * operands by channel. The tree searches recognise a leaf by casting its CPU side to ArrayBase and
 * go no deeper there. combineImageDescriptors gives the joined shape, while the two list builders
 * map each joined channel back to its operand and to the channel within it.
 */
#include "host/imagemath/Helpers.h"

#include "host/core/Log.h"
#include "host/imagemath/ChannelNodes.h"
#include "host/imagemath/NodeBases.h"

namespace Ostrelan::ImageMath::internal
{
	namespace
	{
		bool isConstantDescriptor(const ImageDescriptor& d)
		{
			// Sizes of 0 count as constant too, and so does a real 1x1x1 image.
			return d.width <= 1 && d.height <= 1 && d.slices <= 1;
		}

		void collectVoidArrays(const GlExprInterface& node, std::vector<const GlExprInterface*>& out)
		{
			if (const auto* leaf = dynamic_cast<const ArrayBase*>(node.exprInterface()))
			{
				if (leaf->hasRunTimeElementType())
					out.push_back(&node);
				return;
			}
			for (const GlExprInterface* c : node.children())
				collectVoidArrays(*c, out);
		}

		const GlExprInterface* findLeafOver(const GlExprInterface& node, const void* source)
		{
			// Matches by address, so an equal copy of the source is not found; the first hit in
			// depth-first order wins.
			if (const auto* leaf = dynamic_cast<const ArrayBase*>(node.exprInterface()))
				return leaf->sourcePointer() == source ? &node : nullptr;
			for (const GlExprInterface* c : node.children())
				if (const GlExprInterface* hit = findLeafOver(*c, source))
					return hit;
			return nullptr;
		}
	}

	ImageDescriptor combineImageDescriptors(const std::vector<ImageDescriptor>& descriptors, bool strict, std::optional<PixelType> pixelType)
	{
		if (descriptors.empty())
			return ImageDescriptor(pixelType.value_or(PixelType::Float), 0, 0, 0, 0);
		// Index 0 remains chosen when every operand is constant. With a constant followed by a
		// 640x480 image, the image supplies the size.
		size_t chosen = 0;
		for (size_t i = 0; i < descriptors.size(); ++i)
			if (!isConstantDescriptor(descriptors[i]))
			{
				chosen = i;
				break;
			}
		ImageDescriptor result = descriptors[chosen];
		int channels = 0;
		bool sameType = true;
		for (const ImageDescriptor& d : descriptors)
		{
			// Channels add up over all operands, constants included: 1 and 3 give 4.
			channels += d.channels > 0 ? d.channels : 0;
			// Constants take part in the type check as well, so a Double constant beside a Float
			// image yields Double unless pixelType is given.
			sameType = sameType && d.pixelType == result.pixelType;
			// A size mismatch is only logged, and only when strict; the result is still returned.
			if (strict && !isConstantDescriptor(d) && d.dimensions() != result.dimensions())
				LOG_DEBUG("ImageMath", "Combining operands of different sizes; the first image operand's size is used.");
		}
		result.channels = channels;
		result.pixelType = pixelType ? *pixelType : (sameType ? result.pixelType : PixelType::Double);
		return result;
	}

	bool containsOutputImage(const GlExprInterface& expr, const SharedImageSet& set, const GlExprInterface** found)
	{
		const GlExprInterface* hit = findLeafOver(expr, &set);
		// Written on a miss too, which resets the caller's pointer to null.
		if (found)
			*found = hit;
		return hit != nullptr;
	}

	std::vector<const GlExprInterface*> getChildrenNoOpNodes(const GlExprInterface& node)
	{
		std::vector<const GlExprInterface*> result;
		for (const GlExprInterface* c : node.children())
		{
			const GlExprInterface* n = c;
			while (true)
			{
				// A node counts as a no-op when its single child produces identical text. Passing
				// false leaves naming alone, so the comparison uses the names the nodes currently
				// hold.
				const auto grand = n->children();
				if (grand.size() != 1 || grand.front()->evalString(false) != n->evalString(false))
					break;
				n = grand.front();
			}
			result.push_back(n);
		}
		return result;
	}

	std::vector<const GlExprInterface*> getVoidArrays(const GlExprInterface& expr)
	{
		std::vector<const GlExprInterface*> out;
		collectVoidArrays(expr, out);
		return out;
	}

	std::vector<int> makeOperandIndexList(std::vector<int> counts)
	{
		std::vector<int> result;
		// Counts {2, 1, 3} give {0, 0, 1, 2, 2, 2}; an operand with count 0 adds nothing but still
		// uses up its index.
		for (size_t k = 0; k < counts.size(); ++k)
			for (int c = 0; c < counts[k]; ++c)
				result.push_back(int(k));
		return result;
	}

	std::vector<int> makeChannelInOperandList(std::vector<int> counts)
	{
		std::vector<int> result;
		// The same counts {2, 1, 3} give {0, 1, 0, 0, 1, 2} here, entry for entry parallel to
		// makeOperandIndexList.
		for (int n : counts)
			for (int c = 0; c < n; ++c)
				result.push_back(c);
		return result;
	}
}
