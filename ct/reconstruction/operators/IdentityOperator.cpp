/*
 * Copies an input expression frame by frame into y through a shader, with an optional update.
 * apply validates its arguments, builds the program cache on first use, collects the selected
 * frames and leaves the drawing to a GpuPassPlan. applyAdjoint forwards to apply because the
 * identity is its own adjoint.
 */
#include "ct/reconstruction/operators/IdentityOperator.h"

#include "ct/data/UpdateExpressionUtils.h"
#include "ct/reconstruction/operators/GpuPassPlan.h"
#include "host/core/Log.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/ImageProgram.h"
#include "host/gl/ProgramCache.h"
#include "host/gl/StateGuard.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/SharedImageSet.h"

#include <stdexcept>

namespace Ostrelan::CT
{
	IdentityOperator::IdentityOperator(const SharedImageSet& space)
		: LinearOperatorEvalInputExpr<0>(&space, &space)
	{
	}

	IdentityOperator::~IdentityOperator() { m_programs.reset(); }

	// The clone refers to the same domain set, which must exist here, and builds its own programs
	// on its first apply.
	std::unique_ptr<LinearOperator> IdentityOperator::clone() const { return std::make_unique<IdentityOperator>(*domainRef()); }

	Status IdentityOperator::applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
		const ImageMath::ExprBase* update) const
	{
		return apply(input, x, y, update);
	}

	Status IdentityOperator::apply(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
		const ImageMath::ExprBase* update) const
	{
		if (x.size() != y.size())
			return Status::InvalidInput;
		if (!detail::updateHoldsVariable(update))
			return Status::Failure;
		const Selection xSelection = x.selection();
		const Selection ySelection = y.selection();
		GL::StateGuard guard(GL::StateGuard::Output);
		// An empty set succeeds without a context, which is why this comes before the context
		// check.
		if (y.size() == 0)
		{
			if (GL::hasCurrentContext())
				glFinish();
			return Status::Success;
		}
		const int channels = input.imgDesc().channels;
		if (channels < 1 || channels > 4)
			return Status::InvalidInput;
		try
		{
			if (!GL::hasCurrentContext())
				throw std::runtime_error("The identity operator needs a current OpenGL context");
			const SharedImage* reference = domainRef() && domainRef()->get(-1) ? domainRef()->get(-1) : y.get(-1);
			const bool is3D = reference->dimension() == 3;
			// The sampler define is fixed when the cache is made, so a change between 2D and 3D
			// discards all cached variants.
			if (!m_programs || m_programs3D != is3D)
			{
				m_programs = std::make_unique<GL::ProgramCache>(std::make_unique<GL::ImageProgram>("OstrelanCT/IdentityOperator.frag",
																	GL::ImageProgram::genericSamplerDefine(is3D), false,
																	GL::ImageProgram::NormalizedPixelCenters, GL::Program::Verbose),
					10);
				m_programs3D = is3D;
			}

			std::vector<int> frames;
			// A frame needs both selections, and an empty selection counts as all: with three
			// frames, y selecting 0 and 2 and x selecting nothing, frames 0 and 2 are drawn.
			for (int i = 0; i < y.size(); ++i)
				if (ySelection.isSelected(i, Selection::EmptyIsAll) && xSelection.isSelected(i, Selection::EmptyIsAll))
					frames.push_back(i);
			// Checked before any draw, so a refusal leaves y untouched. A one-channel input into a
			// three-channel image passes; the reverse does not.
			for (int i : frames)
				if (y.get(i)->descriptor().channels < channels)
					return Status::InvalidInput;

			// The shader copies what "exprIn" reads (the caller's filtering kept); the plan settles how the
			// input is read, where the draws go and how the update is applied.
			GpuPassPlan::Options options;
			options.category = "CT.IdentityOperator";
			options.shaderName = "the identity operator's shader";
			GpuPassPlan plan(input, x, frames, y, frames, update, channels, options);
			plan.drawPerFrame(*m_programs, "", nullptr);
			plan.finish();
			glFinish();
		}
		catch (const std::exception& e)
		{
			// If the plan was drawing straight into y, frames finished before the exception keep
			// their new values.
			LOG_ERROR("CT.IdentityOperator", e.what());
			return Status::Failure;
		}
		return Status::Success;
	}
}
