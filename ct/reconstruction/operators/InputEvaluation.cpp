#include "ct/reconstruction/operators/InputEvaluation.h"

#include "ct/data/SparseSharedImageSet.h"
#include "ct/data/UpdateExpressionUtils.h"
#include "host/core/MathRound.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/GlImage.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <set>
#include <type_traits>
#include <typeindex>
#include <utility>

namespace Ostrelan::CT::detail
{
	namespace
	{
		using ImageMath::internal::GlExprInterface;
		using ImageMath::internal::LeafGlInfo;

		/// Writes from's original values into to, stored with to's pixel type and value mapping (integer
		/// types round and saturate). False when the two differ in size or a CPU copy cannot be had.
		bool convertFrame(const SharedImage& from, SharedImage& to)
		{
			if (!from.syncMem())
				return false;
			const std::shared_ptr<MemImage> source = from.sharedMem();
			MemImage* target = to.mem();
			if (!source || !target || source->size() != target->size())
				return false;
			const ImageDescriptor& s = from.descriptor();
			const ImageDescriptor& d = to.descriptor();
			// Integers saturate, as a draw straight into the integer texture would: the engine's store rule
			// wraps, which would turn a slightly negative voxel of a reconstruction into a bright one.
			bool known = dispatchPixelType(d.pixelType, [&](auto tag) {
				using T = decltype(tag);
				T* p = static_cast<TypedImage<T>*>(target)->pointer();
				for (size_t k = 0; k < target->size(); ++k)
				{
					const double v = d.originalToStorage(s.storageToOriginal(source->valueDouble(k)));
					if constexpr (std::is_integral_v<T>)
						p[k] = Math::round<T>(v);
					else
						p[k] = ImageMath::storeValue<T>(v);
				}
			});
			if (known)
				to.setDirtyMem();
			return known;
		}

		/// A plain leaf over a set (read as original values) converted frame by frame into the float work
		/// set: the expression engine combines one pixel type only, so it would refuse a leaf over double
		/// or 32-bit integer images here. False (nothing written) for any other input.
		bool convertPlainLeaf(const ImageMath::ExprBase& input, const std::vector<int>& frames, SharedImageSet& work)
		{
			const std::vector<const GlExprInterface*> children = input.glExprInterface().children();
			LeafGlInfo info;
			if (children.size() != 1 || !children[0] || !children[0]->leafInfo(info) || !info.set || info.isOffset || info.typed ||
				info.storageValues)
				return false;
			const SharedImageSet& source = *info.set;
			for (int i : frames)
			{
				const int k = source.size() == 1 ? 0 : i;
				if (k < 0 || k >= source.size() || i >= work.size() ||
					source.get(k)->descriptor().channels != work.get(i)->descriptor().channels)
					return false;
			}
			for (int i : frames)
				if (!convertFrame(*source.get(source.size() == 1 ? 0 : i), *work.get(i)))
					return false;
			return true;
		}

		bool sameTypes(const SharedImageSet& a, const SharedImageSet& b, const std::vector<int>& frames)
		{
			for (int i : frames)
				if (a.get(i)->descriptor().pixelType != b.get(i)->descriptor().pixelType)
					return false;
			return true;
		}

		/// Runs f with y's selection narrowed to the frames, restoring it afterwards.
		template <typename F>
		bool withSelection(SharedImageSet& y, const std::vector<int>& frames, F&& f)
		{
			const Selection previous = y.selection();
			y.setSelection(Selection(frames));
			const bool ok = f();
			y.setSelection(previous);
			return ok;
		}
	}

	bool isPlainLeafOver(const ImageMath::ExprBase& input, const SharedImageSet& x)
	{
		const auto children = input.glExprInterface().children();
		if (children.size() != 1)
			return false;
		const auto* leaf = dynamic_cast<const ImageMath::internal::ArrayBase*>(children[0]);
		return leaf && leaf->sourcePointer() == &x;
	}

	const SharedImageSet* evaluatedInput(const ImageMath::ExprBase& input, const SharedImageSet& x, int channels,
		std::unique_ptr<SharedImageSet>& holder)
	{
		if (isPlainLeafOver(input, x))
			return &x;
		holder = cloneContainer(x, PixelType::Float, channels);
		ImageMath::Array<SharedImageSet> leaf(holder.get());
		if (!input.eval(leaf))
			return nullptr;
		return holder.get();
	}

	bool readableOnGpu(const GlExprInterface& node, const std::vector<int>& frames, std::optional<ImageMath::MagFilter> readFilter)
	{
		if (const ImageMath::ExprInterface* e = node.exprInterface(); e && e->deviceStrategy() == ImageMath::DeviceStrategy::CpuOnly)
			return false;
		LeafGlInfo info;
		if (node.leafInfo(info))
		{
			if (info.typed || info.isOffset || (!info.image && !info.set))
				return false;
			std::vector<const SharedImage*> images;
			if (info.image)
				images.push_back(info.image);
			if (info.set)
				for (int i : frames)
				{
					// A set of one image supplies it for every frame.
					const int k = info.set->size() == 1 ? 0 : i;
					if (k < 0 || k >= info.set->size())
						return false;
					images.push_back(info.set->get(k));
				}
			const bool linear = readFilter.value_or(info.magFilter) == ImageMath::MagFilter::Linear;
			for (const SharedImage* image : images)
			{
				const ImageDescriptor& d = image->descriptor();
				const PixelType t = d.pixelType;
				if (!GlImage::hasGpuForm(t) || t == PixelType::Int || t == PixelType::UInt || d.channels > 4)
					return false;
				if (linear && (t == PixelType::Byte || t == PixelType::UByte))
					return false;
			}
		}
		for (const GlExprInterface* child : node.children())
			if (!child || !readableOnGpu(*child, frames, readFilter))
				return false;
		return true;
	}

	bool readsSet(const GlExprInterface& node, const SharedImageSet& set)
	{
		LeafGlInfo info;
		if (node.leafInfo(info))
		{
			if (info.set == &set)
				return true;
			for (int i = 0; info.image && i < set.size(); ++i)
				if (set.get(i) == info.image)
					return true;
		}
		for (const GlExprInterface* child : node.children())
			if (child && readsSet(*child, set))
				return true;
		return false;
	}

	int textureCount(const GlExprInterface& node, int indexCount)
	{
		std::set<std::pair<const void*, std::type_index>> seen;
		int count = 0;
		std::vector<const GlExprInterface*> stack = {&node};
		while (!stack.empty())
		{
			const GlExprInterface* n = stack.back();
			stack.pop_back();
			LeafGlInfo info;
			if (n->leafInfo(info))
			{
				const void* source = info.set ? static_cast<const void*>(info.set) : static_cast<const void*>(info.image);
				// Offset leaves get a name of their own each; the others share one per source and leaf kind.
				if (info.isOffset || seen.insert({source, std::type_index(typeid(*n))}).second)
					count += info.set && info.set->size() > 1 ? std::max(1, indexCount) : 1;
			}
			for (const GlExprInterface* child : n->children())
				if (child)
					stack.push_back(child);
		}
		return count;
	}

	std::unique_ptr<ImageMath::ExprBase> gpuInputExpression(const ImageMath::ExprBase& input, const SharedImageSet& x,
		const std::vector<int>& frames, int channels, std::optional<ImageMath::MagFilter> readFilter, int textureBudget,
		std::unique_ptr<SharedImageSet>& holder, bool& evaluatedFirst)
	{
		// A Variable in an input has nothing to be bound to; the CPU evaluation refuses it loudly. An input
		// reading more images than the pass can bind is read from one evaluated set instead.
		const GlExprInterface& tree = input.glExprInterface();
		evaluatedFirst = containsVariable(tree) || !readableOnGpu(tree, frames, readFilter) || textureCount(tree, 1) > textureBudget;
		if (!evaluatedFirst)
			return input.clone();
		holder = cloneContainer(x, PixelType::Float, channels);
		if (!convertPlainLeaf(input, frames, *holder))
		{
			// A tree the GPU reads exactly at texel centres (one it only declined for linear 8-bit reads or for
			// its number of textures) is evaluated there: the CPU engine combines operands of one pixel type only.
			if (!containsVariable(tree) && readableOnGpu(tree, frames, ImageMath::MagFilter::Nearest))
				for (int i : frames)
					holder->get(i)->gl();
			ImageMath::Array<SharedImageSet> leaf(holder.get());
			if (!input.eval(leaf))
				return nullptr;
		}
		using Leaf = ImageMath::Array<const SharedImageSet>;
		return Leaf(holder.get()).uniquePolyWrapper();
	}

	bool copyFrames(const SharedImageSet& result, SharedImageSet& y, const std::vector<int>& frames)
	{
		if (frames.empty())
			return true;
		if (sameTypes(result, y, frames))
			return withSelection(y, frames, [&] {
				ImageMath::Array<SharedImageSet> yLeaf(&y);
				return yLeaf.tryAssign(ImageMath::Array<const SharedImageSet>(&result));
			});
		// The expression engine combines one pixel type only: other types are converted here.
		for (int i : frames)
			if (!convertFrame(*result.get(i), *y.get(i)))
				return false;
		return true;
	}

	bool applyUpdateToFrames(const ImageMath::ExprBase& update, SharedImageSet& y, SharedImageSet& result, const std::vector<int>& frames)
	{
		if (frames.empty())
			return true;
		const SharedImageSet* variable = &result;
		std::unique_ptr<SharedImageSet> converted;
		if (!sameTypes(result, y, frames))
		{
			converted = cloneContainer(y, std::nullopt, result.get(frames.front())->descriptor().channels);
			for (int i : frames)
				if (!convertFrame(*result.get(i), *converted->get(i)))
					return false;
			variable = converted.get();
		}
		for (int i : frames)
			variable->get(i)->syncMem();
		return withSelection(y, frames, [&] {
			ImageMath::Array<SharedImageSet> yLeaf(&y);
			return update.eval(yLeaf, variable);
		});
	}
}
