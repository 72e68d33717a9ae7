#include "ct/reconstruction/operators/InputEvaluation.h"

#include "ct/data/SparseSharedImageSet.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT::detail
{
	bool isPlainLeafOver(const ImageMath::ExprBase& input, const SharedImageSet& x)
	{
		const auto children = input.glExprInterface().children();
		if (children.size() != 1)
			return false;
		const auto* leaf = dynamic_cast<const ImageMath::internal::ArrayBase*>(children[0]);
		return leaf && leaf->sourcePointer() == &x;
	}

	const SharedImageSet& evaluatedInput(const ImageMath::ExprBase& input, const SharedImageSet& x, int channels,
		std::unique_ptr<SharedImageSet>& holder)
	{
		if (isPlainLeafOver(input, x))
			return x;
		holder = cloneContainer(x, PixelType::Float, channels);
		ImageMath::Array<SharedImageSet> leaf(holder.get());
		input.eval(leaf);
		return *holder;
	}

	void applyUpdateToFrames(const ImageMath::ExprBase& update, SharedImageSet& y, SharedImageSet& result, const std::vector<int>& frames)
	{
		if (frames.empty())
			return;
		const Selection ySelection = y.selection();
		for (int i : frames)
			result.get(i)->syncMem();
		y.setSelection(Selection(frames));
		ImageMath::Array<SharedImageSet> yLeaf(&y);
		update.eval(yLeaf, &result);
		y.setSelection(ySelection);
	}
}
