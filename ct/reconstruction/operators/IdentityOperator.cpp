#include "ct/reconstruction/operators/IdentityOperator.h"

#include "ct/data/SparseSharedImageSet.h"
#include "ct/data/UpdateExpressionUtils.h"
#include "ct/reconstruction/operators/InputEvaluation.h"
#include "host/core/Log.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/GlInfo.h"
#include "host/gl/GlMask.h"
#include "host/gl/ImageProgram.h"
#include "host/gl/MultiAbstractInclude.h"
#include "host/gl/ProgramCache.h"
#include "host/gl/StateGuard.h"
#include "host/imagemath/GlExpr.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/GlUtils.h"
#include "host/lib/Mask.h"
#include "host/lib/SharedImageSet.h"

#include <stdexcept>

namespace Ostrelan::CT
{
	namespace
	{
		void typeNormalization(const ImageDescriptor& d, float& typeShift, float& typeScale)
		{
			double shift = 0.0, scale = 1.0;
			GlUtils::typeNormalization(d, shift, scale);
			typeShift = float(shift);
			typeScale = float(scale);
		}
	}

	IdentityOperator::IdentityOperator(const SharedImageSet& space)
		: LinearOperatorEvalInputExpr<0>(&space, &space)
	{
	}

	IdentityOperator::~IdentityOperator() { m_programs.reset(); }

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
			if (!m_programs || m_programs3D != is3D)
			{
				m_programs = std::make_unique<GL::ProgramCache>(std::make_unique<GL::ImageProgram>("OstrelanCT/IdentityOperator.frag",
																	GL::ImageProgram::genericSamplerDefine(is3D), false,
																	GL::ImageProgram::NormalizedPixelCenters, GL::Program::Verbose),
					10);
				m_programs3D = is3D;
			}

			std::vector<int> frames;
			for (int i = 0; i < y.size(); ++i)
				if (ySelection.isSelected(i, Selection::EmptyIsAll) && xSelection.isSelected(i, Selection::EmptyIsAll))
					frames.push_back(i);

			// The program reads the input through "exprIn": the caller's expression (its filtering as the
			// caller set it) when the GPU can read its leaves, else a leaf over its evaluation.
			std::unique_ptr<SharedImageSet> evaluated;
			bool evaluatedFirst = false;
			const int units = std::min(GL::getInt(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS), GL::getInt(GL_MAX_TEXTURE_IMAGE_UNITS));
			const int budget = units - 2 - (update ? detail::textureCount(update->glExprInterface(), 1) : 0);
			const std::unique_ptr<ImageMath::ExprBase> source =
				detail::gpuInputExpression(input, x, frames, channels, std::nullopt, budget, evaluated, evaluatedFirst);
			if (!source)
				return Status::Failure;
			if (evaluatedFirst)
				LOG_DEBUG("CT.IdentityOperator", "The input expression is evaluated into a work set first");
			else
				LOG_DEBUG("CT.IdentityOperator", "The input expression is read in the identity operator's shader");
			ImageMath::GlExpr inputInclude(*source);

			// A GPU-readable update is applied in the draw; the draw then goes into a float work set, so that
			// the update never reads the texture being written, and the work set is copied into y. Any other
			// update is applied on the CPU from the work set, and double images, which have no GPU form, are
			// reached through it as well.
			std::unique_ptr<ImageMath::GlExpr> updateInclude;
			if (update && detail::readableOnGpu(update->glExprInterface(), frames))
			{
				updateInclude = std::make_unique<ImageMath::GlExpr>(*update);
				LOG_DEBUG("CT.IdentityOperator", "The update expression is applied in the identity operator's shader");
			}
			else if (update)
				LOG_DEBUG("CT.IdentityOperator", "The update expression is applied on the CPU");
			// Draws go straight into y only when the input does not read y (a texture is never read while drawn).
			bool direct = update == nullptr && !detail::readsSet(input.glExprInterface(), y);
			for (int i : frames)
				direct = direct && y.get(i)->descriptor().pixelType != PixelType::Double;
			std::unique_ptr<SharedImageSet> result;
			if (!direct)
				result = detail::cloneContainer(y, PixelType::Float, channels);
			SharedImageSet& out = result ? *result : y;

			// Include slots: maskIn, maskOut, exprIn, exprOut.
			std::vector<const GL::MultiAbstractInclude*> slots(4, nullptr);
			auto maskInclude = [](const std::shared_ptr<Mask>& mask, const std::string& name) -> std::unique_ptr<GL::MultiAbstractInclude> {
				GlMask* gl = mask ? mask->glMask() : nullptr;
				return gl ? gl->createMultiInclude(name) : nullptr;
			};
			const std::unique_ptr<GL::MultiAbstractInclude> maskOut = maskInclude(y.mask(-1), "maskOut");
			slots[1] = maskOut.get();
			for (int i : frames)
			{
				SharedImage* target = out.get(i);
				GlImage* targetGl = target->gl();
				if (!targetGl)
					throw std::runtime_error("An image of the identity operator has no GPU copy");
				if (targetGl->descriptor().channels < channels)
					return Status::InvalidInput;
				const std::unique_ptr<GL::MultiAbstractInclude> maskIn = maskInclude(x.mask(i), "maskIn");
				slots[0] = maskIn.get();
				inputInclude.setIndices({i});
				const std::unique_ptr<GL::MultiAbstractInclude> exprIn = inputInclude.createMultiInclude("exprIn");
				slots[2] = exprIn.get();
				std::unique_ptr<GL::MultiAbstractInclude> exprOut;
				if (updateInclude)
				{
					updateInclude->setIndices({i});
					exprOut = updateInclude->createMultiInclude("exprOut");
				}
				slots[3] = exprOut.get();
				auto* program = static_cast<GL::ImageProgram*>(m_programs->getProgram(slots, ""));
				glDisable(GL_BLEND);
				program->enable();
				float typeShift, typeScale;
				typeNormalization(targetGl->descriptor(), typeShift, typeScale);
				program->setArgument("_typeShift", typeShift);
				program->setArgument("_typeScale", typeScale);
				program->setArgument("_imgShift", float(targetGl->descriptor().shift));
				program->setArgument("_imgScale", float(targetGl->descriptor().scale));
				for (const GL::MultiAbstractInclude* include : slots)
					if (include)
						include->setIncludeArguments(*program, include->name());
				program->compute(*targetGl);
				slots[0] = nullptr;
				slots[2] = nullptr;
				slots[3] = nullptr;
				program->unbindImages(true);
				program->disable();
				target->setDirtyGl();
			}
			// Only the copied frames reach y; the others keep their content.
			if (result)
			{
				const bool written = update && !updateInclude ? detail::applyUpdateToFrames(*update, y, *result, frames)
															   : detail::copyFrames(*result, y, frames);
				if (!written)
					return Status::Failure;
			}
			glFinish();
		}
		catch (const std::exception& e)
		{
			LOG_ERROR("CT.IdentityOperator", e.what());
			return Status::Failure;
		}
		return Status::Success;
	}
}
