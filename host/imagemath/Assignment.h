#pragma once

#include "host/core/Log.h"
#include "host/core/ThreadPool.h"
#include "host/imagemath/Array.h"
#include "host/imagemath/BinaryOpTpl.h"
#include "host/imagemath/ChannelNodes.h"
#include "host/imagemath/DispatchThread.h"
#include "host/imagemath/Scalar.h"
#include "host/imagemath/TypedEvaluation.h"
#include "host/lib/SharedImageSet.h"

#include <atomic>
#include <chrono>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

namespace Ostrelan::ImageMath::internal
{
	inline void logCpuFailure(const std::string& why)
	{
		LOG_ERROR("ImageMath", "Cannot evaluate the expression on the CPU: " << why << "; the target is left unchanged.");
	}

	template <typename Source, typename Element, int Flag, typename E>
	bool assignInto(Array<Source, Element, Flag>& target, const ExprBaseTpl<E>& e);

	/// Image-level evaluation: the GPU is offered the expression first (when the tree is GPU-only, or may run
	/// anywhere and the target has a GPU copy); when it declines, the pixel type of the
	/// target's CPU copy selects the typed forms of target and expression and the typed loop writes every
	/// element, after which the CPU copy is declared written. A target without CPU copy, a pixel type without
	/// CPU path, or an expression that does not fit the target is logged and leaves the target untouched and
	/// unmarked.
	template <typename Element, typename TargetLeaf, typename E>
	bool assignImage(TargetLeaf& target, const E& expr)
	{
		static_assert(E::kind != 2, "an expression over image sets is assigned to an image-set leaf");
		static_assert(!E::hasVariable, "bind the Variable before evaluating the expression");
		SharedImage* image = target.image();
		if (!image)
		{
			logCpuFailure("the target leaf has no image");
			return false;
		}
		// The GPU takes the expression when it must (a GPU-only tree) or when the target already lives there;
		// a GPU-only tree that the GPU declines still falls to the CPU, where its GPU-only leaves count as 1.
		const DeviceStrategy e = expr.deviceStrategy();
		const bool gpu = target.deviceStrategy() != DeviceStrategy::CpuOnly &&
						 (e == DeviceStrategy::GpuOnly || (e == DeviceStrategy::Any && image->hasGl()));
		if (gpu && target.assignGl(expr))
			return true;
		const std::shared_ptr<MemImage> mem = image->sharedMem();
		if (!mem)
		{
			logCpuFailure("the target image has no CPU copy");
			return false;
		}
		// An offset leaf over the target reads neighbours that the loop may already have written: evaluate into
		// a copy and take its pixels over.
		bool offsetReadsTarget = false;
		expr.visitLeaves([&](const auto& leaf) {
			using L = std::decay_t<decltype(leaf)>;
			if constexpr (L::isOffset && SourceTraits<typename L::SourceType>::isImage)
				offsetReadsTarget = offsetReadsTarget || static_cast<const void*>(leaf.image()) == static_cast<const void*>(image);
		});
		if (offsetReadsTarget)
		{
			const std::unique_ptr<SharedImage> copy = image->clone();
			Array<SharedImage, Element, 0> copyLeaf(copy.get(), target.settings());
			copyLeaf.setDeviceStrategy(DeviceStrategy::CpuOnly);
			if (!assignImage<Element>(copyLeaf, expr))
				return false;
			const std::shared_ptr<MemImage> result = copy->sharedMem();
			bool copied = false;
			dispatchPixelType(mem->descriptor().pixelType, [&](auto tag) {
				using T = decltype(tag);
				auto* to = dynamic_cast<TypedImage<T>*>(mem.get());
				auto* from = dynamic_cast<TypedImage<T>*>(result.get());
				if (to && from && to->size() == from->size())
				{
					std::copy(from->pointer(), from->pointer() + from->size(), to->pointer());
					copied = true;
				}
			});
			if (!copied)
			{
				logCpuFailure("the in-place result could not be copied back");
				return false;
			}
			image->setDirtyMem();
			return true;
		}
		const PixelType type = mem->descriptor().pixelType;
		bool ok = false;
		std::string why;
		const bool known = dispatchPixelType(type, [&](auto tag) {
			using T = decltype(tag);
			using X = ViewElement<Element, T>;
			const auto typedExpr = expr.template toTyped<T>();
			ok = evaluateTyped(dynamic_cast<TypedImage<X>*>(mem.get()), target.storageValues(), typedExpr, why);
		});
		if (!known)
			why = "the target's pixel type " + std::to_string(int(type)) + " has no CPU path";
		if (!known || !ok)
		{
			logCpuFailure(why);
			return false;
		}
		image->setDirtyMem();
		return true;
	}

	/// Why the operand sets of an expression cannot serve a target of n frames (each must hold one image for
	/// all frames, or at least n), or an empty text.
	template <typename E>
	std::string operandSetsMismatch(const E& expr, int n)
	{
		std::string why;
		expr.visitLeaves([&](const auto& leaf) {
			using L = std::decay_t<decltype(leaf)>;
			if constexpr (SourceTraits<typename L::SourceType>::isSet)
			{
				const int m = leaf.image() ? leaf.image()->size() : 0;
				if (why.empty() && m != 1 && m < n)
					why = "an operand set holds " + std::to_string(m) + " images for a target of " + std::to_string(n) + " frames";
			}
			else if (why.empty() && !leaf.image())
				why = "an operand leaf has no image";
		});
		return why;
	}

	/// Fetches the CPU copies of a frame's operands and target on the calling thread, before a pool task
	/// without GL context reads them.
	template <typename E>
	void syncOperandsForPool(const E& frameExpr, SharedImage* image)
	{
		frameExpr.visitLeaves([](const auto& leaf) {
			using L = std::decay_t<decltype(leaf)>;
			if constexpr (SourceTraits<typename L::SourceType>::isImage)
				if (leaf.image())
					(void)leaf.image()->syncMem();
		});
		if (image)
			image->syncMem();
	}

	/// The CPU store of a per-frame channel sum: only the listed channels of the target image are written.
	template <typename Element, typename TargetLeaf, typename E>
	bool addChannelsCpu(TargetLeaf& target, const E& sum, const std::vector<size_t>& channels)
	{
		SharedImage* image = target.image();
		const std::shared_ptr<MemImage> mem = image ? image->sharedMem() : nullptr;
		if (!mem)
		{
			logCpuFailure("the target image has no CPU copy");
			return false;
		}
		bool ok = false;
		std::string why;
		const bool known = dispatchPixelType(mem->descriptor().pixelType, [&](auto tag) {
			using T = decltype(tag);
			using X = ViewElement<Element, T>;
			ok = evaluateTyped(dynamic_cast<TypedImage<X>*>(mem.get()), target.storageValues(), sum.template toTyped<T>(), why, &channels);
		});
		if (!known)
			why = "the target's pixel type has no CPU path";
		if (!known || !ok)
		{
			logCpuFailure(why);
			return false;
		}
		image->setDirtyMem();
		return true;
	}

	/// Set-level evaluation: every selected frame (all frames for an empty selection) is evaluated through its
	/// per-frame form, on the calling thread when it goes to the GPU, otherwise as a task on a thread pool that
	/// lives for this call only. Returns after every frame has been written; false when the set or any frame
	/// was refused (refused frames are left untouched).
	template <typename Element, typename TargetLeaf, typename E>
	bool assignSet(TargetLeaf& target, const E& expr)
	{
		static_assert(!E::hasVariable, "bind the Variable before evaluating the expression");
		const auto* set = target.image();
		if (!set)
		{
			logCpuFailure("the target leaf has no image set");
			return false;
		}
		const int n = set->size();
		const Selection selection = set->selection();

		const std::string why = operandSetsMismatch(expr, n);
		if (!why.empty())
		{
			logCpuFailure(why);
			return false;
		}

		// Frame tasks report refusals here; the flag outlives the pool, which is drained before it is read.
		const auto allWritten = std::make_shared<std::atomic<bool>>(true);
		std::unique_ptr<Threading::ThreadPool> pool;
		for (int i = 0; i < n; ++i)
		{
			if (!selection.isSelected(i, Selection::EmptyIsAll))
				continue;
			using FrameImage = std::remove_pointer_t<decltype(set->get(i))>;
			FrameImage* image = set->get(i);
			Array<FrameImage, Element, 0> frameTarget(image, target.settings());
			frameTarget.setDeviceStrategy(target.deviceStrategy());
			const auto frameExpr = expr.atFrame(i);

			const DeviceStrategy t = frameTarget.deviceStrategy();
			const DeviceStrategy e = frameExpr.deviceStrategy();
			const bool gpu = t != DeviceStrategy::CpuOnly && (e == DeviceStrategy::GpuOnly || (e == DeviceStrategy::Any && image && image->hasGl()));
			if (gpu)
			{
				if (!assignInto(frameTarget, frameExpr))
					allWritten->store(false);
				continue;
			}
			syncOperandsForPool(frameExpr, image);
			std::function<void()> task = [frameTarget, frameExpr, allWritten]() mutable {
				if (!assignInto(frameTarget, frameExpr))
					allWritten->store(false);
			};
			dispatchThread(task, pool);
		}
		if (pool)
		{
			pool->waitUntilFinished(std::chrono::milliseconds(0));
			pool.reset();
		}
		return allWritten->load();
	}

	/// Evaluates an expression into a leaf of any kind; false when the evaluation was refused (logged, the
	/// target, or the refused frames of a set, left untouched).
	template <typename Source, typename Element, int Flag, typename E>
	bool assignInto(Array<Source, Element, Flag>& target, const ExprBaseTpl<E>& e)
	{
		static_assert(!std::is_const_v<Source>, "a read-only leaf cannot be assigned to");
		static_assert(Flag == 0, "an offset leaf cannot be assigned to");
		using Traits = SourceTraits<Source>;
		const E& expr = e.derived();
		if constexpr (Traits::isTyped)
		{
			std::string why;
			if (!evaluateTyped(target.image(), target.storageValues(), expr.template toTyped<Element>(), why))
			{
				logCpuFailure(why);
				return false;
			}
			return true;
		}
		else if constexpr (Traits::isImage)
			return assignImage<Element>(target, expr);
		else
			return assignSet<Element>(target, expr);
	}
}

namespace Ostrelan::ImageMath::internal
{
	template <typename X>
	template <typename E>
	bool ChannelSwizzleViewTpl<X>::tryAdd(const ExprBaseTpl<E>& e)
	{
		using Source = typename X::SourceType;
		using Element = typename X::ElementType;
		static_assert(!std::is_const_v<Source> && !X::isOffset, "channels are added into a writable leaf");
		static_assert(SourceTraits<Source>::isSet || SourceTraits<Source>::isImage, "channels are added into an image or image set");
		static_assert(!E::hasVariable, "bind the Variable before evaluating the expression");
		const E& expr = e.derived();
		const std::vector<size_t> channels = channelIndices();

		// One frame: the view's channels plus the expression, written back through the colour mask or by index.
		auto addFrame = [&channels](auto& frameTarget, const auto& frameExpr, std::unique_ptr<Threading::ThreadPool>& pool,
							 const std::shared_ptr<std::atomic<bool>>& allWritten) {
			using FrameLeaf = std::decay_t<decltype(frameTarget)>;
			const ChannelSwizzleViewTpl<FrameLeaf> view(frameTarget, channels);
			using Sum = BinaryOpTpl<ImgOps::add, ChannelSwizzleViewTpl<FrameLeaf>, std::decay_t<decltype(frameExpr)>>;
			const Sum sum(view, frameExpr, ImgOps::add());
			SharedImage* image = frameTarget.image();
			const DeviceStrategy t = frameTarget.deviceStrategy();
			const DeviceStrategy s = sum.deviceStrategy();
			const bool gpu = t != DeviceStrategy::CpuOnly && (s == DeviceStrategy::GpuOnly || (s == DeviceStrategy::Any && image && image->hasGl()));
			if (gpu && frameTarget.assignGl(sum, &channels))
				return;
			syncOperandsForPool(sum, image);
			std::function<void()> task = [frameTarget, sum, channels, allWritten]() mutable {
				if (!addChannelsCpu<Element>(frameTarget, sum, channels))
					allWritten->store(false);
			};
			dispatchThread(task, pool);
		};

		const auto allWritten = std::make_shared<std::atomic<bool>>(true);
		std::unique_ptr<Threading::ThreadPool> pool;
		if constexpr (SourceTraits<Source>::isSet)
		{
			Source* set = m_operand.image();
			if (!set)
			{
				logCpuFailure("the target leaf has no image set");
				return false;
			}
			const int n = set->size();
			const std::string why = operandSetsMismatch(expr, n);
			if (!why.empty())
			{
				logCpuFailure(why);
				return false;
			}
			const Selection selection = set->selection();
			for (int i = 0; i < n; ++i)
			{
				if (!selection.isSelected(i, Selection::EmptyIsAll))
					continue;
				Array<SharedImage, Element, 0> frameTarget(set->get(i), m_operand.settings());
				frameTarget.setDeviceStrategy(m_operand.deviceStrategy());
				addFrame(frameTarget, expr.atFrame(i), pool, allWritten);
			}
		}
		else
		{
			Array<Source, Element, 0> target(m_operand.image(), m_operand.settings());
			target.setDeviceStrategy(m_operand.deviceStrategy());
			addFrame(target, expr, pool, allWritten);
		}
		if (pool)
		{
			pool->waitUntilFinished(std::chrono::milliseconds(0));
			pool.reset();
		}
		return allWritten->load();
	}
}

namespace Ostrelan::ImageMath
{
	template <typename Source, typename Element, int Flag>
	template <typename E>
	Array<Source, Element, Flag>& Array<Source, Element, Flag>::assign(const ExprBaseTpl<E>& e)
	{
		internal::assignInto(*this, e);
		return *this;
	}

	template <typename Source, typename Element, int Flag>
	template <typename E>
	bool Array<Source, Element, Flag>::tryAssign(const ExprBaseTpl<E>& e)
	{
		return internal::assignInto(*this, e);
	}

	template <typename Source, typename Element, int Flag>
	Array<Source, Element, Flag>& Array<Source, Element, Flag>::operator=(double value)
	{
		return assign(Scalar<double>(value));
	}

	template <typename Source, typename Element, int Flag>
	template <typename E>
	Array<Source, Element, Flag>& Array<Source, Element, Flag>::operator*=(const ExprBaseTpl<E>& expr)
	{
		return assign(internal::BinaryOpTpl<ImgOps::mult, Array, E>(*this, expr.derived(), ImgOps::mult()));
	}
}
