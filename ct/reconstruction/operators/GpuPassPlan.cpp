/*
 * Carries one GPU operator call from input expression to output images. The constructor settles
 * three choices for the whole call: whether the update runs in the shader, whether the input is
 * read directly or from an evaluated set, and whether draws land in y or in a float work set.
 * drawPerFrame, or a caller that combines the separate parts, then draws through target, and
 * finish moves a work set into y, so it has to follow the last draw. x, y and the update are held
 * by reference or pointer and must outlive the plan.
 */
#include "ct/reconstruction/operators/GpuPassPlan.h"

#include "ct/data/GlWorkImages.h"
#include "ct/data/SparseSharedImageSet.h"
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
#include "host/lib/GlImage.h"
#include "host/lib/GlUtils.h"
#include "host/lib/Mask.h"
#include "host/lib/SharedImageSet.h"

#include <algorithm>
#include <stdexcept>

namespace Ostrelan::CT
{
	GpuPassPlan::GpuPassPlan(const ImageMath::ExprBase& input, const SharedImageSet& x, const std::vector<int>& inputFrames, SharedImageSet& y,
		const std::vector<int>& outputFrames, const ImageMath::ExprBase* update, int channels, Options options)
		: m_x(x)
		, m_y(y)
		, m_outputFrames(outputFrames)
		, m_update(update)
		, m_channels(channels)
		, m_workImages(options.workImages)
	{
		// An update the GPU can read is applied in the last draw of each output image, which then goes into
		// the float work set (never into a texture the update reads).
		if (update && detail::readableOnGpu(update->glExprInterface(), outputFrames))
		{
			m_updateInclude = std::make_unique<ImageMath::GlExpr>(*update);
			LOG_DEBUG(options.category, "The update expression is applied in " << options.shaderName);
		}
		else if (update)
			LOG_DEBUG(options.category, "The update expression is applied on the CPU");

		// updateTextures reads m_updateInclude, so the update has to be settled before this line.
		// With 32 units, 2 reserved and an update that binds 1 texture, the input may use 29.
		const int budget = textureUnits() - options.reservedUnits - updateTextures();
		m_input = detail::gpuInputExpression(input, x, inputFrames, channels, options.readFilter, budget, m_evaluatedInput, m_evaluatedFirst);
		if (!m_input)
			throw std::runtime_error("The input expression could not be evaluated");
		if (m_evaluatedFirst)
			LOG_DEBUG(options.category, "The input expression is evaluated into a work set first");
		else
			LOG_DEBUG(options.category, "The input expression is read in " << options.shaderName);
		// m_input belongs to the plan, so changing its filters leaves the caller's expression as
		// it was.
		if (options.readFilter)
			m_input->glExprInterface().setMagFilterRecursive(*options.readFilter);
		m_inputInclude = std::make_unique<ImageMath::GlExpr>(*m_input);

		// A texture is never read while it is drawn into; double images have no GPU form.
		bool direct = update == nullptr && !detail::readsSet(input.glExprInterface(), y);
		// One double image among the output frames sends all frames through the work set, since
		// m_result is a single choice for the whole plan.
		for (int i : outputFrames)
			direct = direct && y.get(i)->descriptor().pixelType != PixelType::Double;
		if (!direct)
			m_result = detail::cloneContainer(y, PixelType::Float, channels, m_workImages);
	}

	// Defined here because the header only forward-declares the types that the unique_ptr members
	// delete.
	GpuPassPlan::~GpuPassPlan() = default;

	int GpuPassPlan::inputTextures(int frameCount) const { return detail::textureCount(m_input->glExprInterface(), frameCount); }

	// Counted for one frame because updateInclude selects a single index per draw.
	int GpuPassPlan::updateTextures() const { return m_updateInclude ? detail::textureCount(m_updateInclude->expression(), 1) : 0; }

	std::unique_ptr<GL::MultiAbstractInclude> GpuPassPlan::inputInclude(const std::vector<int>& frames)
	{
		// The frame list is state of the one m_inputInclude, so a second call re-points it.
		// drawPerFrame therefore creates, binds and draws with one frame's include before it asks
		// for the next.
		m_inputInclude->setIndices(frames);
		return m_inputInclude->createMultiInclude("exprIn");
	}

	std::unique_ptr<GL::MultiAbstractInclude> GpuPassPlan::updateInclude(int frame)
	{
		if (!m_updateInclude)
			return nullptr;
		m_updateInclude->setIndices({frame});
		return m_updateInclude->createMultiInclude("exprOut");
	}

	// The same index works for both sets because the work set is laid out like y.
	SharedImage& GpuPassPlan::target(int frame) { return m_result ? *m_result->get(frame) : *m_y.get(frame); }

	GlImage& GpuPassPlan::targetGl(int frame)
	{
		GlImage* gl = target(frame).gl();
		if (!gl || !gl->isValid())
			throw std::runtime_error("An output image of the GPU pass has no GPU copy");
		return *gl;
	}

	GlImage& GpuPassPlan::scratch(int k, const ImageDescriptor& like)
	{
		// k = 0, 2, 4 share the first slot and k = 1, 3, 5 the second, so draw k can read what
		// draw k - 1 wrote. k must not be negative: -1 % 2 is -1 in C++.
		std::shared_ptr<GlImage>& image = m_scratch[k % 2];
		const ImageDescriptor* d = image ? &image->descriptor() : nullptr;
		// A texture of matching size is handed back with its old contents, so a sum has to
		// overwrite it in its first draw rather than rely on zeros.
		if (!d || d->width != like.width || d->height != like.height || d->slices != like.slices || d->channels != m_channels)
		{
			ImageDescriptor desc(PixelType::Float, like.width, like.height, like.slices, m_channels);
			desc.spacing = like.spacing;
			image.reset();
			image = detail::workImage(m_workImages, desc);
			if (!image)
				throw std::runtime_error("Cannot create a work texture of the GPU pass");
		}
		return *image;
	}

	GlImage* GpuPassPlan::scratchIfMade(int k) { return m_scratch[k % 2].get(); }

	void GpuPassPlan::drawPerFrame(GL::ProgramCache& programs, const std::string& defines,
		const std::function<void(GL::Program&, int frame)>& uniforms)
	{
		GL::StateGuard guard(GL::StateGuard::Output);
		// Each draw has to replace the pixel; with blending on, the shader's value would be mixed
		// with what the target held.
		glDisable(GL_BLEND);
		Includes includes;
		const std::unique_ptr<GL::MultiAbstractInclude> maskOut = maskInclude(m_y.mask(-1), true, "maskOut");
		includes.maskOut = maskOut.get();
		for (int i : m_outputFrames)
		{
			GlImage& into = targetGl(i);
			// i indexes x as well as y here, so this path suits passes that pair input frame i
			// with output frame i.
			const std::unique_ptr<GL::MultiAbstractInclude> maskIn = maskInclude(m_x.mask(i), true, "maskIn");
			const std::unique_ptr<GL::MultiAbstractInclude> exprIn = inputInclude({i});
			const std::unique_ptr<GL::MultiAbstractInclude> exprOut = updateInclude(i);
			// Includes only borrows these pointers; the unique_ptrs above keep the objects alive
			// until the draw is done.
			includes.maskIn = maskIn.get();
			includes.exprIn = exprIn.get();
			includes.exprOut = exprOut.get();
			const std::vector<const GL::MultiAbstractInclude*> ordered = includes.inCacheOrder();
			// Looked up per frame because a mask present on one frame and absent on the next calls
			// for another variant. The cast requires a cache built around an ImageProgram.
			auto* program = static_cast<GL::ImageProgram*>(programs.getProgram(ordered, defines));
			program->enable();
			setOutputNormalization(*program, into.descriptor());
			if (uniforms)
				uniforms(*program, i);
			bindIncludes(*program, ordered);
			program->compute(into);
			program->unbindImages(true);
			program->disable();
			target(i).setDirtyGl();
		}
	}

	void GpuPassPlan::finish()
	{
		if (!m_result)
			return;
		// With the update in the shader, m_result already holds updated values and is only copied;
		// applying the update again would count it twice. On the CPU path y still has its old
		// contents, because the draws went into m_result.
		if (m_update && !m_updateInclude)
		{
			if (!detail::applyUpdateToFrames(*m_update, m_y, *m_result, m_outputFrames))
				throw std::runtime_error("The update expression could not be applied to the result");
		}
		else if (!detail::copyFrames(*m_result, m_y, m_outputFrames))
			throw std::runtime_error("The result could not be written into the output");
	}

	int GpuPassPlan::textureUnits()
	{
		return std::min(GL::getInt(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS), GL::getInt(GL_MAX_TEXTURE_IMAGE_UNITS));
	}

	bool GpuPassPlan::setOutputNormalization(GL::Program& program, const ImageDescriptor& target)
	{
		// With these defaults the type step changes nothing: for shift 10 and scale 2, a value of
		// 5 is stored as (5 + 10) * 2 = 30.
		double typeShift = 0.0, typeScale = 1.0;
		GlUtils::typeNormalization(target, typeShift, typeScale);
		program.setArgument("_typeShift", float(typeShift));
		program.setArgument("_typeScale", float(typeScale));
		program.setArgument("_imgShift", float(target.shift));
		program.setArgument("_imgScale", float(target.scale));
		// Relies on the integer types standing before Float in PixelType.
		return int(target.pixelType) < int(PixelType::Float);
	}

	std::unique_ptr<GL::MultiAbstractInclude> GpuPassPlan::maskInclude(const std::shared_ptr<Mask>& mask, bool use, const std::string& name)
	{
		if (!use || !mask)
			return nullptr;
		GlMask* gl = mask->glMask();
		return gl ? gl->createMultiInclude(name) : nullptr;
	}

	std::vector<const GL::MultiAbstractInclude*> GpuPassPlan::Includes::inCacheOrder() const
	{
		// Absent roles stay in the list as null, so a lone maskIn and a lone maskOut give
		// different keys.
		return {deformIn, maskIn, deformOut, maskOut, exprIn, exprOut};
	}

	void GpuPassPlan::bindIncludes(GL::Program& program, const std::vector<const GL::MultiAbstractInclude*>& includes)
	{
		for (const GL::MultiAbstractInclude* include : includes)
			if (include)
				include->setIncludeArguments(program, include->name());
	}
}
