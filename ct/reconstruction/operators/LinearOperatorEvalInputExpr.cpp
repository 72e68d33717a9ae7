#include "ct/reconstruction/operators/LinearOperatorEvalInputExpr.h"

#include "ct/data/SparseSharedImageSet.h"
#include "ct/data/UpdateExpressionUtils.h"
#include "host/core/Log.h"
#include "host/imagemath/ImageMath.h"
#include "host/imagemath/StoreRules.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <sstream>
#include <vector>

namespace Ostrelan::CT
{
	namespace
	{
		/// Copies channels between two sets frame by frame on the CPU, over the target's selection (a
		/// one-image source serves every target frame): with gather, target channel k <- source channel
		/// list[k]; otherwise target channel list[k] <- source channel k, other target channels untouched.
		/// Values travel as original values. Both sides are checked first, so nothing is read or written
		/// out of bounds; false (nothing written) when the channels or sizes do not fit.
		bool moveChannels(const SharedImageSet& source, SharedImageSet& target, const std::vector<size_t>& list, bool gather)
		{
			const Selection selection = target.selection();
			const int n = target.size();
			for (int pass = 0; pass < 2; ++pass)
			{
				for (int i = 0; i < n; ++i)
				{
					if (!selection.isSelected(i, Selection::EmptyIsAll))
						continue;
					SharedImage* out = target.get(i);
					const SharedImage* in = source.get(source.size() == 1 ? 0 : i);
					if (!out || !in)
						return false;
					const ImageDescriptor& od = out->descriptor();
					const ImageDescriptor& id = in->descriptor();
					if (od.width != id.width || od.height != id.height || od.slices != id.slices)
						return false;
					const int readChannels = gather ? id.channels : int(list.size());
					const int writeChannels = gather ? int(list.size()) : od.channels;
					if ((gather ? id.channels : od.channels) <= 0 || (gather ? od.channels != writeChannels : id.channels != readChannels))
						return false;
					for (size_t c : list)
						if (int(c) >= (gather ? id.channels : od.channels))
							return false;
					if (pass == 0)
						continue;
					in->syncMem(); // a GPU operator may have written the source
					const std::shared_ptr<MemImage> inMem = in->sharedMem();
					out->syncMem();
					const std::shared_ptr<MemImage> outMem = out->sharedMem();
					if (!inMem || !outMem)
						return false;
					const int64_t pixels = int64_t(od.width) * od.height * od.slices;
					std::vector<double> values(size_t(pixels) * size_t(id.channels));
					dispatchPixelType(id.pixelType, [&](auto tag) {
						using T = decltype(tag);
						const T* p = static_cast<const TypedImage<T>*>(inMem.get())->pointer();
						for (size_t k = 0; k < values.size(); ++k)
							values[k] = id.storageToOriginal(double(p[k]));
					});
					dispatchPixelType(od.pixelType, [&](auto tag) {
						using T = decltype(tag);
						T* p = static_cast<TypedImage<T>*>(outMem.get())->pointer();
						for (int64_t px = 0; px < pixels; ++px)
							for (size_t k = 0; k < list.size(); ++k)
							{
								const size_t from = gather ? size_t(px) * size_t(id.channels) + list[k] : size_t(px) * list.size() + k;
								const size_t to = gather ? size_t(px) * list.size() + k : size_t(px) * size_t(od.channels) + list[k];
								p[to] = ImageMath::storeValue<T>(od.originalToStorage(values[from]));
							}
					});
					out->setDirtyMem();
				}
			}
			return true;
		}

		int channelsOf(const SharedImageSet* set)
		{
			const SharedImage* image = set ? set->get(-1) : nullptr;
			return image ? image->descriptor().channels : 0;
		}
	}

	LinearOperatorEvalInputExpr<0>::LinearOperatorEvalInputExpr(const SharedImageSet* domain, const SharedImageSet* range)
		: LinearOperator(domain, range)
	{
	}

	LinearOperatorEvalInputExpr<0>::~LinearOperatorEvalInputExpr() = default;

	Status LinearOperatorEvalInputExpr<0>::apply(const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update) const
	{
		const auto input = ImageMath::Array<const SharedImageSet>(&x).polyWrapper();
		return apply(input, x, y, update);
	}

	Status LinearOperatorEvalInputExpr<0>::applyAdjoint(const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update) const
	{
		const auto input = ImageMath::Array<const SharedImageSet>(&x).polyWrapper();
		return applyAdjoint(input, x, y, update);
	}

	LinearOperatorEvalInputExpr<1>::LinearOperatorEvalInputExpr(const SharedImageSet* domain, const SharedImageSet* range, bool splitChannels)
		: LinearOperator(domain, range)
		, m_splitChannels(splitChannels)
	{
	}

	LinearOperatorEvalInputExpr<1>::~LinearOperatorEvalInputExpr() = default;

	Status LinearOperatorEvalInputExpr<1>::apply(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
		const ImageMath::ExprBase* update) const
	{
		return applyExpression(false, input, x, y, update);
	}

	Status LinearOperatorEvalInputExpr<1>::applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
		const ImageMath::ExprBase* update) const
	{
		return applyExpression(true, input, x, y, update);
	}

	Status LinearOperatorEvalInputExpr<1>::applyExpression(bool adjoint, const ImageMath::ExprBase& input, const SharedImageSet& x,
		SharedImageSet& y, const ImageMath::ExprBase* update) const
	{
		auto call = [&](const SharedImageSet& in, SharedImageSet& out, const ImageMath::ExprBase* u) {
			return adjoint ? applyAdjoint(in, out, u) : apply(in, out, u);
		};
		const int n = input.imgDesc().channels;
		std::unique_ptr<SharedImageSet> evaluated = detail::cloneContainer(x, PixelType::Float, n);
		ImageMath::Array<SharedImageSet> evaluatedLeaf(evaluated.get());
		if (!input.eval(evaluatedLeaf))
			return Status::Failure;

		const int c = channelsOf(&x);
		const int o = channelsOf(&y);
		if (!m_splitChannels || n == c || o == c)
			return call(*evaluated, y, update);

		// Channel groups: each group has x's channel count (or is the single input channel broadcast over
		// an x of more channels). Counts that leave input channels unused, or that need output channels y
		// does not have, are refused instead of dropping or overrunning channels.
		const int d = domainRef() ? channelsOf(domainRef()) : c;
		int passes = 0;
		int group = 0;
		if (c < n && c > 0 && n % c == 0)
		{
			passes = n / c;
			group = c;
		}
		else if (c > n && n == 1)
		{
			passes = 1;
			group = 1;
		}
		if (passes == 0 || d <= 0 || passes * d > o)
		{
			LOG_ERROR("CT.LinearOperator", "Cannot split " << n << " input channels into groups of " << c << " channels for an output of " << o
															<< " channels");
			return Status::InvalidInput;
		}

		bool noVariable = false;
		auto [accumulate, temp] = detail::checkOutExprAndCreateUpdateExprAndTmpOut(update, y, o, true, &noVariable);
		if (noVariable)
			return Status::Failure;
		// The update is evaluated into y at the end; with the result bound to y itself it would read and
		// write the same images, so the result always goes through a temporary then.
		if (update && !temp)
			temp = detail::cloneContainer(y, std::nullopt, o);
		SharedImageSet& target = temp ? *temp : y;
		std::unique_ptr<SharedImageSet> passIn = detail::cloneContainer(x, PixelType::Float, group);
		std::unique_ptr<SharedImageSet> passOut = detail::cloneContainer(y, PixelType::Float, d);
		// The groups are collected apart and reach the target only when every pass has succeeded, so that a
		// failed pass leaves y as it was.
		std::unique_ptr<SharedImageSet> results = detail::cloneContainer(y, PixelType::Float, passes * d);
		for (int i = 0; i < passes; ++i)
		{
			std::vector<size_t> inList(static_cast<size_t>(group));
			std::vector<size_t> outList(static_cast<size_t>(d));
			for (int k = 0; k < group; ++k)
				inList[size_t(k)] = size_t(i * c + k);
			for (int k = 0; k < d; ++k)
				outList[size_t(k)] = size_t(i * d + k);
			if (!moveChannels(*evaluated, *passIn, inList, true))
				return Status::InvalidInput;
			const Status status = call(*passIn, *passOut, nullptr);
			if (status != Status::Success)
			{
				// The failed group is not scattered: what the failed application left is not a result.
				LOG_ERROR("CT.LinearOperator", (adjoint ? "Failed to apply backwards operator" : "Failed to apply forwards operator"));
				return status;
			}
			if (!moveChannels(*passOut, *results, outList, false))
				return Status::InvalidInput;
		}
		std::vector<size_t> allChannels(static_cast<size_t>(passes * d));
		for (size_t k = 0; k < allChannels.size(); ++k)
			allChannels[k] = k;
		if (!moveChannels(*results, target, allChannels, false))
			return Status::InvalidInput;
		if (update)
		{
			ImageMath::Array<SharedImageSet> yLeaf(&y);
			if (!update->eval(yLeaf, temp.get()))
				return Status::Failure;
		}
		return Status::Success;
	}
}
