#include "ct/reconstruction/operators/IdentityOperator.h"

#include "ct/data/SparseSharedImageSet.h"
#include "ct/data/UpdateExpressionUtils.h"
#include "ct/reconstruction/operators/InputEvaluation.h"
#include "host/core/Log.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/GlMask.h"
#include "host/gl/ImageProgram.h"
#include "host/gl/MultiAbstractInclude.h"
#include "host/gl/ProgramCache.h"
#include "host/gl/StateGuard.h"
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

			std::unique_ptr<SharedImageSet> evaluated;
			const SharedImageSet* source = &detail::evaluatedInput(input, x, channels, evaluated);
			std::unique_ptr<SharedImageSet> result;
			if (update)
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
			std::vector<int> frames;
			for (int i = 0; i < y.size(); ++i)
				if (ySelection.isSelected(i, Selection::EmptyIsAll) && xSelection.isSelected(i, Selection::EmptyIsAll))
					frames.push_back(i);
			for (int i : frames)
			{
				SharedImage* target = out.get(i);
				GlImage* targetGl = target->gl();
				const GlImage* sourceGl = source->get(i)->gl();
				if (!targetGl || !sourceGl)
					throw std::runtime_error("An image of the identity operator has no GPU copy");
				if (targetGl->descriptor().channels < channels)
					return Status::InvalidInput;
				std::string defines;
				if (int(targetGl->descriptor().pixelType) < int(PixelType::Float))
					defines = "\n#define INTEGER";
				const std::unique_ptr<GL::MultiAbstractInclude> maskIn = maskInclude(x.mask(i), "maskIn");
				slots[0] = maskIn.get();
				auto* program = static_cast<GL::ImageProgram*>(m_programs->getProgram(slots, defines));
				glDisable(GL_BLEND);
				program->enable();
				float inTypeShift, inTypeScale, typeShift, typeScale;
				typeNormalization(sourceGl->descriptor(), inTypeShift, inTypeScale);
				typeNormalization(targetGl->descriptor(), typeShift, typeScale);
				program->setArgument("_img", *sourceGl);
				program->setArgument("_inTypeShift", inTypeShift);
				program->setArgument("_inTypeScale", inTypeScale);
				program->setArgument("_inImgShift", float(source->get(i)->descriptor().shift));
				program->setArgument("_inImgScale", float(source->get(i)->descriptor().scale));
				program->setArgument("_typeShift", typeShift);
				program->setArgument("_typeScale", typeScale);
				program->setArgument("_imgShift", float(targetGl->descriptor().shift));
				program->setArgument("_imgScale", float(targetGl->descriptor().scale));
				for (const GL::MultiAbstractInclude* include : slots)
					if (include)
						include->setIncludeArguments(*program, include->name());
				program->compute(*targetGl);
				slots[0] = nullptr;
				program->unbindImages(true);
				program->disable();
				target->setDirtyGl();
			}
			// Only the copied frames meet the update; the others keep their content.
			if (result)
				detail::applyUpdateToFrames(*update, y, *result, frames);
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
