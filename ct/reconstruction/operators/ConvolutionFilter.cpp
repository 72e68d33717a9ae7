/*
 * Convolves the frames that x selects with one kernel on the GPU, and does the adjoint as a second
 * convolution with the reversed taps. Both directions meet in filter(), which checks its
 * arguments, picks the host filter, decides how the input expression reaches the shader and then
 * computes frame by frame. The kernel is borrowed; the reversed copy and its filter are owned
 * here, built on the first adjoint call and dropped by setKernel. With an update expression the
 * convolution goes to a separate float set first and is merged into y at the end.
 */
#include "ct/reconstruction/operators/ConvolutionFilter.h"

#include "ct/data/SparseSharedImageSet.h"
#include "ct/data/UpdateExpressionUtils.h"
#include "ct/reconstruction/operators/InputEvaluation.h"
#include "host/core/Log.h"
#include "host/gl/GlConvolutionFilter.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/GlInfo.h"
#include "host/imagemath/GlExpr.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/GlImage.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace Ostrelan::CT
{
	namespace
	{
		/// The taps of the adjoint filter: out(x) = sum_k K[k] in(x - k + d) with d = (N - 1) / 2 has the
		/// adjoint sum_k K[k] in(x + k - d), which is the reversed kernel, padded with a trailing zero for
		/// an even tap count so that its centre lands where the adjoint needs it.
		std::unique_ptr<GlImage> mirroredKernel(const GlImage& kernel)
		{
			// The taps are reversed on the CPU, so the kernel is first downloaded into an image of
			// its own descriptor. A failed download, or a kernel that is not stored as float,
			// gives null, which makes the adjoint fail.
			std::unique_ptr<MemImage> mem = MemImage::create(kernel.descriptor());
			if (!mem || !kernel.download(*mem))
				return nullptr;
			const auto* typed = dynamic_cast<TypedImage<float>*>(mem.get());
			if (!typed)
				return nullptr;
			const int n = kernel.descriptor().width;
			// For four taps a b c d the result is d c b a 0. The centre index moves from (4 - 1) /
			// 2 = 1 to (5 - 1) / 2 = 2, so tap k reads in(x + k - 1), exactly the transpose of
			// in(x - k + 1). Without the extra zero the adjoint would be shifted by one pixel.
			std::vector<float> taps(size_t(n % 2 == 0 ? n + 1 : n), 0.f);
			for (int k = 0; k < n; ++k)
				taps[size_t(n - 1 - k)] = typed->pointer()[k];
			return GlImage::createKernel(taps);
		}
	}

	ConvolutionFilter::ConvolutionFilter(const SharedImageSet& space, const GlImage* kernel)
		: LinearOperatorEvalInputExpr<0>(&space, &space)
		, m_kernel(kernel)
		, m_filter(std::make_unique<GlConvolutionFilter>(nullptr, true))
	{
		if (kernel)
			m_kernelValid = m_filter->setKernel(*kernel);
	}

	ConvolutionFilter::~ConvolutionFilter()
	{
		// The mirrored filter goes before the kernel image it was given.
		m_mirroredFilter.reset();
		m_mirroredKernel.reset();
		m_filter.reset();
	}

	bool ConvolutionFilter::setKernel(const GlImage* kernel)
	{
		m_kernel = kernel;
		m_kernelValid = false;
		// The mirrored pair was derived from the previous kernel, and filter() reuses it as long
		// as it exists. Without this reset, applyAdjoint would go on using the old taps after
		// apply had switched to the new ones.
		m_mirroredFilter.reset();
		m_mirroredKernel.reset();
		if (!kernel)
			return false;
		m_kernelValid = m_filter->setKernel(*kernel);
		return m_kernelValid;
	}

	std::unique_ptr<LinearOperator> ConvolutionFilter::clone() const
	{
		// The copy borrows the same kernel image but sets up its own host filter, and makes its
		// own mirrored kernel on its first adjoint.
		return std::make_unique<ConvolutionFilter>(*domainRef(), m_kernel);
	}

	Status ConvolutionFilter::apply(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
		const ImageMath::ExprBase* update) const
	{
		return filter(false, input, x, y, update);
	}

	Status ConvolutionFilter::applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
		const ImageMath::ExprBase* update) const
	{
		return filter(true, input, x, y, update);
	}

	Status ConvolutionFilter::filter(bool mirrored, const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
		const ImageMath::ExprBase* update) const
	{
		if (!m_kernelValid)
		{
			LOG_ERROR("", "No valid kernel");
			return Status::Failure;
		}
		if (&x == &y)
		{
			LOG_ERROR("", "Input and output images should not be the same!");
			return Status::Failure;
		}
		if (y.size() != x.size())
		{
			LOG_ERROR("", "Input and output images do not have matching sizes");
			return Status::Failure;
		}
		if (!detail::updateHoldsVariable(update))
			return Status::Failure;

		GlConvolutionFilter* host = m_filter.get();
		if (mirrored)
		{
			// Made once and kept for later adjoint calls. The member is set only after the host
			// filter has accepted the kernel, so a failed attempt leaves it null and the next call
			// tries again.
			if (!m_mirroredFilter)
			{
				m_mirroredKernel = mirroredKernel(*m_kernel);
				auto f = std::make_unique<GlConvolutionFilter>(nullptr, true);
				if (!m_mirroredKernel || !f->setKernel(*m_mirroredKernel))
				{
					m_mirroredKernel.reset();
					LOG_ERROR("", "No valid kernel");
					return Status::Failure;
				}
				m_mirroredFilter = std::move(f);
			}
			host = m_mirroredFilter.get();
		}

		// The GPU filter would write a result of another channel count into y silently, dropping channels.
		const int channels = input.imgDesc().channels;
		// Only x's selection decides which frames are computed; an empty one means all of them.
		// With five images and x selecting 1 and 3, just those two are checked, convolved and
		// written.
		const Selection taking = x.selection();
		for (int i = 0; i < y.size(); ++i)
			if (taking.isSelected(i, Selection::EmptyIsAll) && y.get(i)->descriptor().channels != channels)
			{
				LOG_ERROR("", "The input has " << channels << " channels, output image " << i << " has " << y.get(i)->descriptor().channels);
				return Status::Failure;
			}

		std::vector<int> selected;
		bool gpuForms = true;
		for (int i = 0; i < y.size(); ++i)
			if (taking.isSelected(i, Selection::EmptyIsAll))
			{
				selected.push_back(i);
				// One selected frame without a GPU form is enough to send the whole input through
				// evaluation into a set.
				gpuForms = gpuForms && GlImage::hasGpuForm(x.get(i)->descriptor().pixelType);
			}

		// An input the GPU can read (within the units the filter leaves free: its input and kernel take
		// two) is read by the filter's first pass itself; any other is evaluated into a float set first.
		std::unique_ptr<SharedImageSet> evaluated;
		std::unique_ptr<ImageMath::ExprBase> readable;
		bool evaluatedFirst = true;
		const SharedImageSet* source = nullptr;
		// Three routes lead to source: x itself when the input is merely x, a set evaluated
		// beforehand when a frame has no GPU form, and otherwise whatever gpuInputExpression
		// settles on within the unit budget.
		if (detail::isPlainLeafOver(input, x))
			source = &x;
		else if (!gpuForms)
			source = detail::evaluatedInput(input, x, channels, evaluated);
		else
		{
			// The tighter of the two limits counts: with 192 combined and 32 fragment units, 32 -
			// 2 = 30 remain for the input's images.
			const int budget = std::min(GL::getInt(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS), GL::getInt(GL_MAX_TEXTURE_IMAGE_UNITS)) - 2;
			readable = detail::gpuInputExpression(input, x, selected, channels, std::nullopt, budget, evaluated, evaluatedFirst);
			if (!readable)
				return Status::Failure;
			// When the shader evaluates the expression itself, x's frame is still passed as the
			// input image while the include supplies the values.
			source = evaluatedFirst ? evaluated.get() : &x;
		}
		std::unique_ptr<ImageMath::GlExpr> include = readable && !evaluatedFirst ? std::make_unique<ImageMath::GlExpr>(*readable) : nullptr;
		std::unique_ptr<SharedImageSet> result;
		// The update may read y's old values, so the convolution must not overwrite them; it gets
		// its own float set. Without an update it is written straight into y.
		if (update)
			result = detail::cloneContainer(y, PixelType::Float, channels);
		SharedImageSet& out = result ? *result : y;

		std::vector<int> frames;
		if (!source)
			return Status::Failure;
		for (int i : selected)
		{
			SharedImage* target = out.get(i);
			const SharedImage* in = source->get(i);
			// The include is shared by all frames and has to be pointed at the current one before
			// each compute.
			if (include)
				include->setIndices({i});
			// A failure here ends the call at once. With an update, y is still unchanged at this
			// point; without one, the frames before i already hold their results.
			if (!in->gl() || !target->gl() || !host->compute(*in, *target, include.get(), nullptr, false))
			{
				LOG_ERROR("", "The convolution of frame " << i << " could not be computed on the GPU");
				return Status::Failure;
			}
			frames.push_back(i);
		}
		if (result && !detail::applyUpdateToFrames(*update, y, *result, frames))
			return Status::Failure;
		return Status::Success;
	}
}
