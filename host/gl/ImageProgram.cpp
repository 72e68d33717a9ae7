/*
 * Computes images by drawing a full-screen square once per target slice with a given fragment
 * shader. Both ways of making a program, by shader name or from text, go through the FromText
 * constructor, which adds the common vertex shader, and then through setDefines(). compute()
 * builds the program if it is not valid yet, clamps the region to inclusive voxel corners, saves
 * the GL state it is about to change, draws slice by slice and puts the state back.
 */
#include "host/gl/ImageProgram.h"

#include "host/gl/Framebuffer.h"
#include "host/gl/FullscreenSquare.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/ShaderSources.h"
#include "host/gl/Texture.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/Geometry.h"
#include "host/lib/GlImage.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Ostrelan::GL
{
	namespace
	{
		// The position is already in clip space, so scaling by 0.5 and adding 0.5 maps -1..1 to
		// 0..1. Interpolation at pixel centres gives the first pixel of a row of four the
		// coordinate 0.125.
		const char* const kImageVertexShader = R"(
layout(location = 0) in vec2 _position;
uniform float _imageProgramSliceCoord;
uniform int _imageProgramSlice;
out vec3 texCoord;
flat out int sliceIndex;
void main()
{
	texCoord = vec3(_position * 0.5 + 0.5, _imageProgramSliceCoord);
	sliceIndex = _imageProgramSlice;
	gl_Position = vec4(_position, 0.0, 1.0);
}
)";

		std::string resolveFragment(const std::string& name)
		{
			auto text = ShaderSources::find(name);
			if (!text)
				throw std::runtime_error("Shader \"" + name + "\" not found");
			return *text;
		}
	}

	ImageProgram::Cuboid::Cuboid()
		: whole(true)
		, lower(Eigen::Vector3i::Zero())
		, upper(Eigen::Vector3i::Zero())
	{
	}

	ImageProgram::Cuboid::Cuboid(const Eigen::Vector3i& corner0, const Eigen::Vector3i& corner1)
		: whole(false)
		, lower(corner0.cwiseMin(corner1))
		, upper(corner0.cwiseMax(corner1))
	{
	}

	ImageProgram::Cuboid::Cuboid(const Eigen::Vector3d& corner0, const Eigen::Vector3d& corner1)
		: whole(false)
		, lower(Eigen::Vector3i::Zero())
		, upper(Eigen::Vector3i::Zero())
	{
		// Corners are sorted per axis and then floored. Corners 5.2 and 2.7 give voxels 2 to 5,
		// and -0.5 gives voxel -1, which clamped() cuts off later.
		const Eigen::Vector3d lo = corner0.cwiseMin(corner1);
		const Eigen::Vector3d hi = corner0.cwiseMax(corner1);
		for (int i = 0; i < 3; ++i)
		{
			// Clamp before converting, so that huge or infinite corners stay defined.
			lower[i] = int(std::clamp(std::floor(lo[i]), -1.0e9, 1.0e9));
			upper[i] = int(std::clamp(std::floor(hi[i]), -1.0e9, 1.0e9));
		}
	}

	// The upper corner counts as a voxel too: a box from 0 to 4 includes voxel 4, since 4.0 lies
	// in it.
	ImageProgram::Cuboid::Cuboid(const Geometry::AlignedBox& box)
		: Cuboid()
	{
		if (!box.isEmpty())
			*this = Cuboid(box.min(), box.max());
	}

	bool ImageProgram::Cuboid::clamped(const Eigen::Vector3i& size, Eigen::Vector3i& lo, Eigen::Vector3i& hi) const
	{
		if ((size.array() < 1).any())
			return false;
		if (whole)
		{
			lo.setZero();
			hi = size - Eigen::Vector3i::Ones();
			return true;
		}
		for (int i = 0; i < 3; ++i)
		{
			// With size 8, a range of -3 to 10 becomes 0 to 7, while 9 to 12 becomes 9 to 7 and is
			// reported as empty.
			lo[i] = std::max(lower[i], 0);
			hi[i] = std::min(upper[i], size[i] - 1);
			if (lo[i] > hi[i])
				return false;
		}
		return true;
	}

	ImageProgram::ImageProgram(FromText, std::string fragmentSource, std::string defines)
		: Program(kImageVertexShader, std::move(fragmentSource), std::move(defines), true)
	{
	}

	ImageProgram::ImageProgram(const std::string& shaderName, const std::string& defines, bool, TexCoordMode,
		Compilation mode)
		: ImageProgram(FromText{}, resolveFragment(shaderName), defines)
	{
		// The FromText constructor takes no compilation mode, so the mode comes in here.
		setDefines(defines, mode);
	}

	ImageProgram::~ImageProgram() = default;

	std::unique_ptr<ImageProgram> ImageProgram::fromSource(const std::string& fragmentSource,
		const std::string& defines, Compilation mode)
	{
		std::unique_ptr<ImageProgram> p(new ImageProgram(FromText{}, fragmentSource, defines));
		p->setDefines(defines, mode);
		return p;
	}

	std::string ImageProgram::genericSamplerDefine(bool is3D)
	{
		// The leading newline starts the first #define on its own line when this text is appended
		// to other defines.
		if (is3D)
			return "\n#define SAMPLER_3D\n#define GenericSampler sampler3D\n#define genericCoord(tc) (tc).xyz\n";
		return "\n#define GenericSampler sampler2D\n#define genericCoord(tc) (tc).xy\n";
	}

	std::unique_ptr<Program> ImageProgram::createUnbuilt() const
	{
		return std::unique_ptr<Program>(new ImageProgram(FromText{}, std::string(), std::string()));
	}

	bool ImageProgram::compute(const GlImage& target, const Cuboid& region)
	{
		return compute(Texture(target), region);
	}

	bool ImageProgram::compute(const Texture& target, const Cuboid& region)
	{
		if (!hasCurrentContext() || !target.isValid())
			return false;
		if (!isValid())
			compile();
		Eigen::Vector3i lo, hi;
		const Eigen::Vector3i size(target.width(), target.height(), target.is3D() ? target.depth() : 1);
		// Nothing to draw counts as success; false is kept for a missing context or an invalid
		// target.
		if (!region.clamped(size, lo, hi))
			return true;

		// An external framebuffer is only borrowed. The program's own one is made on first need
		// and reused by later calls.
		Framebuffer* fb = m_externalFramebuffer;
		if (!fb)
		{
			if (!m_framebuffer)
				m_framebuffer = std::make_unique<Framebuffer>();
			fb = m_framebuffer.get();
		}

		// Saved state, restored below whatever happens in between.
		GLint program = 0, drawFb = 0, readFb = 0, viewport[4], scissorBox[4];
		glGetIntegerv(GL_CURRENT_PROGRAM, &program);
		glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawFb);
		glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFb);
		glGetIntegerv(GL_VIEWPORT, viewport);
		glGetIntegerv(GL_SCISSOR_BOX, scissorBox);
		const GLboolean blend = glIsEnabled(GL_BLEND);
		const GLboolean scissor = glIsEnabled(GL_SCISSOR_TEST);
		// detachAll() runs on whichever framebuffer was used, a caller's included, and comes
		// before the old bindings return.
		auto restore = [&]() {
			fb->detachAll();
			glUseProgram(GLuint(program));
			glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(drawFb));
			glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(readFb));
			glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
			glScissor(scissorBox[0], scissorBox[1], scissorBox[2], scissorBox[3]);
			blend ? glEnable(GL_BLEND) : glDisable(GL_BLEND);
			scissor ? glEnable(GL_SCISSOR_TEST) : glDisable(GL_SCISSOR_TEST);
		};

		glUseProgram(id());
		fb->bind();
		glDisable(GL_BLEND);
		// The viewport spans the whole target even for a partial region, so texCoord stays
		// relative to the full image; the scissor does the cutting.
		glViewport(0, 0, size.x(), size.y());
		glEnable(GL_SCISSOR_TEST);
		// Both corners are inclusive, hence the + 1: columns 2 to 5 are 4 pixels wide.
		glScissor(lo.x(), lo.y(), hi.x() - lo.x() + 1, hi.y() - lo.y() + 1);
		const UniformInfo sliceCoord = uniform("_imageProgramSliceCoord");
		const UniformInfo slice = uniform("_imageProgramSlice");
		for (int z = lo.z(); z <= hi.z(); ++z)
		{
			fb->attachLayer(target, GL_COLOR_ATTACHMENT0, z, 0);
			fb->setDrawBuffers();
			if (!fb->isComplete())
			{
				restore();
				throw std::runtime_error("The target texture cannot be rendered into (incomplete framebuffer)");
			}
			// A location is negative when the linked program does not use the uniform. Slice 0 of
			// 4 gets 0.125, and a 2-D target gets 0.5.
			if (sliceCoord.location >= 0)
				glProgramUniform1f(id(), sliceCoord.location, float((z + 0.5) / size.z()));
			if (slice.location >= 0)
				glProgramUniform1i(id(), slice.location, z);
			// Shaders may read the texel they write (update expressions on the target); the barrier makes
			// the previous pass's writes visible to this one.
			glTextureBarrier();
			FullscreenSquare::instance().drawFilled();
			++m_passCount;
		}
		restore();
		return true;
	}
}
