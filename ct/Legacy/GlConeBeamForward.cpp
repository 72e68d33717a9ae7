/*
 * Projects a volume by drawing one full-screen square into a framebuffer, with a fragment program
 * that samples the volume as a 3-D texture. Most setters only store a value; the single-frame
 * compute turns the stored settings into define lines, fetches the matching program variant from
 * the cache, hands over its arguments and draws. Changing the second volume is the exception,
 * because it replaces the base program from which the variants are made. The multi-frame compute
 * calls the single-frame one for each target and waits for the GPU at intervals derived from the
 * time of the first frame.
 */
#include "ct/Legacy/GlConeBeamForward.h"

#include "host/core/Log.h"
#include "host/core/Timer.h"
#include "host/gl/Framebuffer.h"
#include "host/gl/FullscreenSquare.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/GlInfo.h"
#include "host/gl/GlMask.h"
#include "host/gl/MultiAbstractInclude.h"
#include "host/gl/Program.h"
#include "host/gl/ProgramCache.h"
#include "host/gl/Sampler.h"
#include "host/gl/StateGuard.h"
#include "host/gl/Texture.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/GlUtils.h"
#include "host/lib/Mask.h"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>

namespace Ostrelan::CT
{
	namespace
	{
		constexpr const char* kGlConeBeamForwardCategory = "CT.GlConeBeamForward";
		constexpr const char* kShaderError = "Could not instantiate shaders for forward projection.";
		constexpr const char* kVertexShader = "OstrelanCT/Legacy/ConeBeamForward.vert";
		constexpr const char* kFragmentShader = "OstrelanCT/Legacy/ConeBeamForward.frag";
		constexpr const char* kMultiFragmentShader = "OstrelanCT/Legacy/ConeBeamForwardMulti.frag";
		/// GPU work queued between two waits, in ms.
		constexpr double kQueuedWorkMs = 1800.0;

		Eigen::Vector3d dehomogenized(const Eigen::Matrix4d& m, const Eigen::Vector4d& p)
		{
			// An inverted perspective matrix yields a w other than 1, so the division is needed to
			// get a point in space; w must not be 0.
			const Eigen::Vector4d q = m * p;
			return q.head<3>() / q.w();
		}
	}

	GlConeBeamForward::GlConeBeamForward(const GlImage& volume, GL::Program* program)
		: m_volume(&volume)
	{
		m_sampler = std::make_unique<GL::Sampler>(GL_CLAMP_TO_EDGE);
		if (program)
			m_programCache = std::make_unique<GL::ProgramCache>(std::unique_ptr<GL::Program>(program), 10);
		else
			rebuildBaseProgram(kFragmentShader);
		m_framebuffer = std::make_unique<GL::Framebuffer>();
		m_square = std::make_unique<GL::FullscreenSquare>();
	}

	// The destructor is defined here because the header only forward-declares the GL classes, and
	// unique_ptr needs the complete types to delete them. Resetting the mask only drops this
	// object's share of it.
	GlConeBeamForward::~GlConeBeamForward()
	{
		m_secondVolumeCopy.reset();
		m_volumeCopy.reset();
		m_square.reset();
		m_framebuffer.reset();
		m_sampler.reset();
		m_mask.reset();
		m_programCache.reset();
	}

	// The exception ends here, so the constructor completes even when the shaders do not build.
	// The cache is then null, which the single-frame compute reports as an error.
	void GlConeBeamForward::rebuildBaseProgram(const char* fragmentShader)
	{
		try
		{
			auto base = GL::Program::createVertexFragment(kVertexShader, fragmentShader, "", GL::Program::Immediate);
			m_programCache = std::make_unique<GL::ProgramCache>(std::move(base), 10);
		}
		catch (const std::exception& e)
		{
			LOG_ERROR(kGlConeBeamForwardCategory, kShaderError);
			LOG_DEBUG(kGlConeBeamForwardCategory, e.what());
		}
	}

	void GlConeBeamForward::setSecondVolume(const GlImage* volume)
	{
		// Setting the same volume again returns early and so saves building the shaders anew.
		if (volume == m_secondVolume)
			return;
		m_secondVolume = volume;
		rebuildBaseProgram(volume ? kMultiFragmentShader : kFragmentShader);
	}

	void GlConeBeamForward::setMask(std::shared_ptr<Mask> mask)
	{
		m_mask = std::move(mask);
		// The mask stays stored even after the warning; compute asks for its GPU form again at
		// each frame and goes without a mask while that is null.
		if (m_mask && !m_mask->glMask())
			LOG_WARN(kGlConeBeamForwardCategory, "Mask does not have OpenGL representation. Mask will not be used.");
	}

	void GlConeBeamForward::setIntensityScaling(double scale, double i0)
	{
		m_scale = scale;
		m_i0 = i0;
	}

	void GlConeBeamForward::setUseFanBeam(bool use, double height)
	{
		m_useFanBeam = use;
		m_fanBeamHeight = height;
	}

	// The text selects the program variant. With a measured projection, i0 = 1000 and all other
	// settings at their defaults it is "#define DIFF" and "#define DETVAL", each on its own line.
	std::string GlConeBeamForward::defines(const GlImage* projection, const GlImage* maskImage) const
	{
		std::string text;
		const auto add = [&text](bool condition, const char* name) {
			if (condition)
				text += std::string("#define ") + name + "\n";
		};
		add(projection != nullptr, "DIFF");
		add(m_multiplicative, "MULT");
		add(m_secondVolume != nullptr, "MULTI");
		add(m_i0 != 0.0, "DETVAL"); // a NaN counts as not 0
		add(maskImage != nullptr, "MASK");
		add(projection != nullptr && m_metalThreshold > 0.0, "METAL");
		add(m_updateMetalMask, "METAL_MASK_ONLY");
		add(m_useFanBeam, "FANBEAM");
		return text;
	}

	// Without an explicit value the threshold is the storage value 1024 below the volume's shift,
	// in normalised units: a shift of 1024 gives the storage value 0. A negative result is raised
	// to 0.
	double GlConeBeamForward::minimumValue() const
	{
		if (m_minVal)
			return *m_minVal;
		const ImageDescriptor& d = m_volume->descriptor();
		return std::max(0.0, GlUtils::storageToNormalized(d, m_volume->shift() - 1024.0));
	}

	double GlConeBeamForward::attenuationScale() const
	{
		// Without physical units the factor is the constant 1 / ln(4095), about 0.12.
		if (!m_usePhysicalUnits)
			return 1.0 / std::log(4095.0);
		const double width = double(m_volume->width());
		const double sx = m_volume->descriptor().spacing.x();
		// Width, scale and spacing are all divisors and must not be 0. A width of 512, a scale of
		// 1 and a spacing of 0.5 give (1 / 512) / 0.0000085, about 229.8.
		return (1.0 / (width * m_scale)) / (sx * 0.001 * 0.017);
	}

	double GlConeBeamForward::fanBeamScale(const Eigen::Matrix4d& matInv) const
	{
		if (m_fanBeamHeight == 0.0)
			return 0.0;
		// Centre and top edge of the image are taken back to the far plane (clip z = 1). The
		// result is the ratio of the wanted half height to their distance: a fan height of 400 and
		// a distance of 100 give 2.
		const Eigen::Vector3d centre = dehomogenized(matInv, Eigen::Vector4d(0.0, 0.0, 1.0, 1.0));
		const Eigen::Vector3d top = dehomogenized(matInv, Eigen::Vector4d(0.0, 1.0, 1.0, 1.0));
		return (m_fanBeamHeight * 0.5) / (top - centre).norm();
	}

	const GlImage* GlConeBeamForward::sampledVolume(const GlImage& volume, std::unique_ptr<GlImage>& copy)
	{
		if (volume.is3D())
			return &volume;
		// Copied anew for every frame: the volume's pixels may have changed since the last one.
		if (!copy || !copy->update(volume))
			copy = volume.cloneAsVolume();
		// The pointer belongs either to the volume or to the copy, so it must not outlive the next
		// refresh. An existing copy is updated in place where possible, and cloned anew only when
		// there is none or the update fails.
		return copy.get();
	}

	bool GlConeBeamForward::compute(GlImage* target, const Eigen::Matrix4d& frameMatrix, const GlImage* projection,
									const GlImage* maskImage)
	{
		if (!target)
			return false;
		if (!m_volume || !GL::hasCurrentContext())
		{
			LOG_ERROR(kGlConeBeamForwardCategory, "Forward projection needs a volume and a current OpenGL context.");
			return false;
		}
		const GlImage* volume = sampledVolume(*m_volume, m_volumeCopy);
		const GlImage* secondVolume = m_secondVolume ? sampledVolume(*m_secondVolume, m_secondVolumeCopy) : nullptr;
		if (!volume || (m_secondVolume && !secondVolume))
		{
			LOG_ERROR(kGlConeBeamForwardCategory, "The volume of one slice could not be copied into a 3-D texture for the forward projection.");
			return false;
		}
		// Both guards are scoped objects, so they also end on the early return from the catch
		// block below.
		auto framebufferGuard = m_framebuffer->guardedBind();
		GL::StateGuard stateGuard(GL::StateGuard::Output);
		// With blending on, the result would be mixed with what the target already holds.
		glDisable(GL_BLEND);

		GlMask* glMask = m_mask ? m_mask->glMask() : nullptr;
		GL::Program* program = nullptr;
		Eigen::Matrix4d matInv;
		std::unique_ptr<GL::MultiAbstractInclude> include;
		try
		{
			// Thrown into the handler below, so that a missing base program is reported in the
			// same way as a variant that does not build.
			if (!m_programCache)
				throw std::runtime_error("no base program");
			include = glMask ? glMask->createMultiInclude("mask") : nullptr;
			program = m_programCache->getProgram(std::vector<const GL::MultiAbstractInclude*>{include.get()},
												 defines(projection, maskImage));
			// Multiplying by the diagonal from the right negates y before the inverse is applied:
			// a target position with clip y = 0.5 is traced back as y = -0.5, which reverses the
			// row order.
			const Eigen::Vector4d flipY(1.0, -1.0, 1.0, 1.0);
			matInv = frameMatrix.inverse() * flipY.asDiagonal();
		}
		catch (const std::exception& e)
		{
			LOG_ERROR(kGlConeBeamForwardCategory, kShaderError);
			LOG_DEBUG(kGlConeBeamForwardCategory, e.what());
			return false;
		}

		program->enable();
		if (glMask)
			glMask->setIncludeArguments(*program, "mask");
		// Only the texture comes from the possibly copied volume; extent, spacing and width below
		// are read from the original.
		program->setArgument("vol", GL::Texture(*volume), *m_sampler);
		if (projection)
			program->setArgument("proj", *projection);
		if (maskImage)
			program->setArgument("mask", *maskImage);
		program->setArgument("matInv", matInv);
		program->setArgument("minVal", minimumValue());
		program->setArgument("vbox", m_volume->descriptor().extent());
		program->setArgument("vofs", m_volumeOffset);
		if (m_secondVolume)
		{
			program->setArgument("vol2", GL::Texture(*secondVolume), *m_sampler);
			program->setArgument("vbox2", m_secondVolume->descriptor().extent());
			// Relates the two voxel sizes along x: a second volume with spacing 1.0 and a first
			// one with 0.5 give 2.
			program->setArgument("stepRatio", float(m_secondVolume->descriptor().spacing.x() / m_volume->descriptor().spacing.x()));
		}
		// One voxel of the volume's width as a fraction of the whole: 1 / 512 for 512 voxels.
		program->setArgument("step", float(1.0 / double(m_volume->width())));
		program->setArgument("scale", float(1.0 / m_scale));
		// This condition must stay the same as the one for DETVAL in defines, just as those for
		// the metal threshold and the fan beam below match METAL and FANBEAM; otherwise a variant
		// would lack an argument it uses.
		if (m_i0 != 0.0)
		{
			program->setArgument("attScale", float(attenuationScale()));
			program->setArgument("i0", float(m_i0));
		}
		if (projection && m_metalThreshold > 0.0)
			program->setArgument("metalThreshold", float(m_metalThreshold));
		if (m_useFanBeam)
			program->setArgument("yScaleFarPlane", float(fanBeamScale(matInv)));

		// The viewport covers the target exactly, so the square yields one fragment per target
		// pixel.
		glViewport(0, 0, target->width(), target->height());
		m_framebuffer->attach(GL::Texture(*target), GL_COLOR_ATTACHMENT0);
		m_square->drawFilled();
		program->unbindImages(true);
		program->disable();
		return true;
	}

	int GlConeBeamForward::flushInterval(int frames, double firstFrameMs)
	{
		// 100 frames of 50 ms make 5000 ms, more than the limit, so the interval is 1800 / 50 =
		// 36. A frame of 2000 ms would give 0 and is raised to 1, since the caller divides by the
		// interval. A time of 0 never reaches the division, because the product is then 0 too.
		if (double(frames) * firstFrameMs > kQueuedWorkMs)
			return std::max(1, int(kQueuedWorkMs / firstFrameMs));
		return frames;
	}

	void GlConeBeamForward::compute(std::vector<GlImage*> targets, const std::vector<Eigen::Matrix4d>& frameMatrices,
									const std::vector<const GlImage*>& projections, const std::vector<const GlImage*>* maskImages)
	{
		const int n = int(std::min(targets.size(), frameMatrices.size()));
		Timer timer;
		int interval = n;
		for (int i = 0; i < n; ++i)
		{
			// A frame without an entry in the list is rendered without a measured projection.
			const GlImage* projection = size_t(i) < projections.size() ? projections[size_t(i)] : nullptr;
			const GlImage* maskImage = nullptr;
			if (maskImages && maskImages->size() == 1)
				maskImage = maskImages->front();
			else if (maskImages && size_t(i) < maskImages->size())
				maskImage = (*maskImages)[size_t(i)];
			compute(targets[size_t(i)], frameMatrices[size_t(i)], projection, maskImage);
			if (i == 0)
			{
				// Drawing only queues work, so the GPU must finish before the timer is read. The
				// measured time includes fetching the program variant. With an interval of 36 the
				// next waits follow the frames with index 36, 72 and so on.
				GL::finish();
				interval = flushInterval(n, timer.getPassedMsAndReset());
			}
			else if (i % interval == 0)
				GL::finish();
		}
		// Covers the frames queued since the last wait, so that the targets are complete on
		// return.
		GL::finish();
	}
}
