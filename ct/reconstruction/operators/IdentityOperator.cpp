#include "ct/reconstruction/operators/IdentityOperator.h"

#include "ct/data/SparseSharedImageSet.h"
#include "ct/data/UpdateExpressionUtils.h"
#include "host/core/Log.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/ImageProgram.h"
#include "host/gl/ProgramCache.h"
#include "host/gl/StateGuard.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/GlUtils.h"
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

		/// Whether the input is a plain leaf over x (read as it is by the shader).
		bool isPlainLeafOver(const ImageMath::ExprBase& input, const SharedImageSet& x)
		{
			const auto children = input.glExprInterface().children();
			if (children.size() != 1)
				return false;
			const auto* leaf = dynamic_cast<const ImageMath::internal::ArrayBase*>(children[0]);
			return leaf && leaf->sourcePointer() == &x;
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
		const int channels = input.imgDesc().channels;
		if (channels < 1 || channels > 4)
			return Status::InvalidInput;
		const Selection xSelection = x.selection();
		const Selection ySelection = y.selection();
		GL::StateGuard guard(GL::StateGuard::Output);
		if (y.size() == 0)
		{
			if (GL::hasCurrentContext())
				glFinish();
			return Status::Success;
		}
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

			// Until expressions are compiled into the program, an input other than x itself is evaluated into
			// a float set first, and an update is applied once to a float copy of the result.
			std::unique_ptr<SharedImageSet> evaluated;
			const SharedImageSet* source = &x;
			if (!isPlainLeafOver(input, x))
			{
				evaluated = detail::cloneContainer(x, PixelType::Float, channels);
				ImageMath::Array<SharedImageSet> leaf(evaluated.get());
				input.eval(leaf);
				source = evaluated.get();
			}
			std::unique_ptr<SharedImageSet> result;
			if (update)
				result = detail::cloneContainer(y, PixelType::Float, channels);
			SharedImageSet& out = result ? *result : y;

			const std::vector<const GL::MultiAbstractInclude*> slots(4, nullptr);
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
				program->compute(*targetGl);
				program->unbindImages(true);
				program->disable();
				target->setDirtyGl();
			}
			if (result && !frames.empty())
			{
				// Only the copied frames meet the update; the others keep their content.
				for (int i : frames)
				result->get(i)->syncMem();
			y.setSelection(Selection(frames));
				ImageMath::Array<SharedImageSet> yLeaf(&y);
				update->eval(yLeaf, result.get());
				y.setSelection(ySelection);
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
