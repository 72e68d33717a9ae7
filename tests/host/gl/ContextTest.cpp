#include "host/gl/Context.h"
#include "host/gl/Debug.h"
#include "host/gl/Framebuffer.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/GlInfo.h"
#include "host/gl/ImageProgram.h"
#include "host/gl/ProgramCache.h"
#include "host/gl/Sampler.h"
#include "host/gl/StateGuard.h"
#include "host/gl/Texture.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

using namespace Ostrelan;

namespace
{
	const char* const kFillShader = R"(
out vec4 fragColor;
uniform float value;
void main() { fragColor = vec4(value); }
)";
}

TEST(GlContext, MainThreadHoldsA45CoreContext)
{
	ASSERT_TRUE(GL::hasCurrentContext()) << "the test main creates the context";
	const GL::VersionInfo info = GL::versionInfo();
	EXPECT_TRUE(info.atLeast(4, 5, 0)) << info.version;
	EXPECT_TRUE(info.atLeast(4, 3, 0));
	EXPECT_FALSE(info.atLeast(9, 0, 0));
	EXPECT_FALSE(info.renderer.empty());
	int profile = GL::getInt(GL_CONTEXT_PROFILE_MASK);
	EXPECT_TRUE(profile & GL_CONTEXT_CORE_PROFILE_BIT);
	// The projector's batch size relies on at least 16 units per stage.
	EXPECT_GE(GL::getInt(GL_MAX_TEXTURE_IMAGE_UNITS), 16);
	EXPECT_GE(GL::getInt(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS), 16);
	GL::finish();
}

TEST(GlContext, SecondContextCanBeMadeCurrentAndReleased)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	{
		// A second context on a worker thread: current there, not here, and gone after it is released.
		bool workerHad = false, workerAfter = true;
		std::string error;
		std::thread worker([&] {
			try
			{
				GL::Context context;
				workerHad = GL::hasCurrentContext() && context.isCurrent();
				context.doneCurrent();
				workerAfter = GL::hasCurrentContext();
			}
			catch (const std::exception& e)
			{
				error = e.what();
			}
		});
		worker.join();
		EXPECT_TRUE(error.empty()) << error;
		EXPECT_TRUE(workerHad);
		EXPECT_FALSE(workerAfter);
	}
	EXPECT_TRUE(GL::hasCurrentContext()) << "the main thread keeps its context";
}

TEST(GlContext, DebugCheckThrowsOnPendingErrorAndClearsIt)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	EXPECT_NO_THROW(GL::Debug::checkAndThrow(true, nullptr, -1));
	glBindTexture(0x1234, 0); // an invalid target raises GL_INVALID_ENUM
	try
	{
		GL::Debug::checkAndThrow(true, "file.cpp", 12);
		FAIL() << "no exception";
	}
	catch (const std::runtime_error& e)
	{
		EXPECT_NE(std::string(e.what()).find("GL_INVALID_ENUM"), std::string::npos) << e.what();
		EXPECT_NE(std::string(e.what()).find("file.cpp:12"), std::string::npos) << e.what();
	}
	EXPECT_NO_THROW(GL::Debug::checkAndThrow(true, nullptr, -1)) << "the error was taken";
	glBindTexture(0x1234, 0);
	EXPECT_NO_THROW(GL::Debug::checkAndThrow(false, nullptr, -1)) << "disabled check";
	while (glGetError() != GL_NO_ERROR)
	{
	}
}

TEST(GlContext, StateGuardRestoresBlendViewportAndFramebuffer)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	GL::Framebuffer fb;
	glDisable(GL_BLEND);
	glViewport(1, 2, 3, 4);
	glBindFramebuffer(GL_FRAMEBUFFER, 0);
	{
		GL::StateGuard guard(8);
		glEnable(GL_BLEND);
		glBlendFunc(GL_ONE, GL_ONE);
		glViewport(0, 0, 7, 7);
		fb.bind();
	}
	EXPECT_FALSE(glIsEnabled(GL_BLEND));
	GLint vp[4];
	glGetIntegerv(GL_VIEWPORT, vp);
	EXPECT_EQ(vp[0], 1);
	EXPECT_EQ(vp[3], 4);
	EXPECT_EQ(GL::getInt(GL_DRAW_FRAMEBUFFER_BINDING), 0);
	EXPECT_EQ(GL::getInt(GL_BLEND_SRC_RGB), GL_ONE);
	EXPECT_EQ(GL::getInt(GL_BLEND_DST_RGB), GL_ZERO);

	glDisable(GL_DEPTH_TEST);
	glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
	{
		GL::StateGuard guard(1 | 2 | 8);
		glEnable(GL_DEPTH_TEST);
		glColorMask(GL_FALSE, GL_TRUE, GL_FALSE, GL_TRUE);
		glEnable(GL_POLYGON_OFFSET_FILL);
		glPolygonOffset(4, 4);
	}
	EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
	EXPECT_FALSE(glIsEnabled(GL_POLYGON_OFFSET_FILL));
	GLboolean mask[4];
	glGetBooleanv(GL_COLOR_WRITEMASK, mask);
	EXPECT_TRUE(mask[0] && mask[2]);
	{
		auto guard = fb.guardedBind();
		EXPECT_EQ(GL::getInt(GL_DRAW_FRAMEBUFFER_BINDING), int(fb.id()));
	}
	EXPECT_EQ(GL::getInt(GL_DRAW_FRAMEBUFFER_BINDING), 0);
	glViewport(0, 0, 1, 1);
}

// On a pool thread there is no context: every entry point declines and nothing reaches GL.
TEST(GlContext, EveryEntryPointDeclinesOnAThreadWithoutContext)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	// Objects made on the main thread, used on the pool thread.
	auto program = GL::ImageProgram::fromSource(kFillShader);
	GL::ProgramCache cache(GL::ImageProgram::fromSource(kFillShader));
	GlImage image(ImageDescriptor(PixelType::Float, 4, 4, 1, 1));
	ASSERT_TRUE(image.isValid());
	TypedImage<float> cpu(ImageDescriptor(PixelType::Float, 4, 4, 1, 1));
	cpu.fill(3.f);
	ASSERT_TRUE(image.upload(cpu));
	const int passesBefore = program->passCount();

	std::vector<std::string> failures;
	auto expect = [&](bool ok, const char* what) {
		if (!ok)
			failures.push_back(what);
	};
	std::thread pool([&] {
		expect(!GL::hasCurrentContext(), "hasCurrentContext");
		expect(GL::getInt(GL_MAX_TEXTURE_IMAGE_UNITS) == 0, "getInt");
		expect(GL::versionInfo().major == 0, "versionInfo");
		GL::finish();
		try
		{
			GL::Debug::checkAndThrow(true, nullptr, -1);
		}
		catch (...)
		{
			expect(false, "checkAndThrow");
		}
		GlImage local(ImageDescriptor(PixelType::Float, 4, 4, 1, 1));
		expect(!local.isValid() && local.id() == 0, "GlImage construction");
		expect(!GlImage::createKernel({1.f, 2.f}), "createKernel");
		TypedImage<float> readBack(ImageDescriptor(PixelType::Float, 4, 4, 1, 1));
		expect(!image.download(readBack) && readBack[0] == 0.f, "download");
		expect(!image.upload(cpu), "upload");
		expect(!image.update(std::vector<float>(16, 1.f)), "update");
		expect(!image.clone(), "clone");
		image.setMagFilter(GL_LINEAR);
		expect(!program->compute(image), "ImageProgram::compute");
		bool threw = false;
		try
		{
			program->enable();
		}
		catch (const std::runtime_error&)
		{
			threw = true;
		}
		expect(threw, "Program::enable");
		threw = false;
		try
		{
			GL::ImageProgram::fromSource(kFillShader);
		}
		catch (const std::runtime_error&)
		{
			threw = true;
		}
		expect(threw, "Program build");
		threw = false;
		try
		{
			cache.getProgram(std::vector<const GL::MultiAbstractInclude*>{}, "\n#define OTHER");
		}
		catch (const std::runtime_error&)
		{
			threw = true;
		}
		expect(threw, "ProgramCache::getProgram");
		program->setArgument("value", 5.0);
		program->setArgument("value", image);
		program->unbindImages(true);
		program->disable();
		GL::Framebuffer fb;
		expect(!fb.isValid() && !fb.bind() && !fb.attach(GL::Texture(image), GL_COLOR_ATTACHMENT0, 0),
			"Framebuffer");
		{
			GL::StateGuard guard(1 | 2 | 8);
			auto fbGuard = fb.guardedBind();
		}
		GL::Sampler sampler;
		expect(sampler.id() == 0, "Sampler");
	});
	pool.join();
	for (const std::string& f : failures)
		ADD_FAILURE() << f << " did not decline";

	// Nothing the pool thread did reached the texture or the program.
	EXPECT_EQ(program->passCount(), passesBefore);
	TypedImage<float> readBack(ImageDescriptor(PixelType::Float, 4, 4, 1, 1));
	ASSERT_TRUE(image.download(readBack));
	EXPECT_EQ(readBack[5], 3.f);
	EXPECT_EQ(cache.size(), 0);
	EXPECT_EQ(image.magFilter(), GL_NEAREST) << "the filter change declined as a whole";
}

// A GPU image released on a thread without its context does not lose its texture for good: the texture
// waits until the context is current again, and no other context's texture is touched meanwhile.
TEST(GlContext, ImagesReleasedElsewhereFreeTheirTextureInTheirOwnContext)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	auto image = std::make_unique<GlImage>(ImageDescriptor(PixelType::Float, 2, 2, 1, 1));
	const GLuint name = image->id();
	ASSERT_TRUE(glIsTexture(name));
	bool usedElsewhere = true;
	std::thread worker([&] {
		GL::Context other; // a different context is current on this thread
		TypedImage<float> cpu(ImageDescriptor(PixelType::Float, 2, 2, 1, 1));
		usedElsewhere = image->upload(cpu) || image->download(cpu);
		image.reset();
	});
	worker.join();
	EXPECT_FALSE(usedElsewhere) << "the texture name means nothing in another context";
	EXPECT_TRUE(glIsTexture(name)) << "not deleted from the wrong context";
	GlImage next(ImageDescriptor(PixelType::Float, 2, 2, 1, 1));
	EXPECT_FALSE(glIsTexture(name) && next.id() != name) << "released once its context was current again";
}

namespace
{
	/// A program whose every fragment adds 1 to the counter in shader storage binding 0; 0 when GL refuses.
	GLuint fragmentCountingProgram()
	{
		const char* vertex = "#version 450\n"
							 "void main() { gl_Position = vec4(float((gl_VertexID & 1) * 4 - 1), float((gl_VertexID & 2) * 2 - 1), 0.0, 1.0); }\n";
		const char* fragment = "#version 450\n"
							   "layout(std430, binding = 0) buffer Counter { uint count; };\n"
							   "out vec4 fragColor;\n"
							   "void main() { atomicAdd(count, 1u); fragColor = vec4(1.0); }\n";
		const GLuint program = glCreateProgram();
		for (const auto& [type, source] : {std::pair{GLenum(GL_VERTEX_SHADER), vertex}, std::pair{GLenum(GL_FRAGMENT_SHADER), fragment}})
		{
			const GLuint shader = glCreateShader(type);
			glShaderSource(shader, 1, &source, nullptr);
			glCompileShader(shader);
			glAttachShader(program, shader);
			glDeleteShader(shader);
		}
		glLinkProgram(program);
		GLint linked = 0;
		glGetProgramiv(program, GL_LINK_STATUS, &linked);
		return linked ? program : 0;
	}
}

// A process that ends after a failed run drops what is still queued on its context: the context is left to
// the process instead of being destroyed, which would first wait for every queued draw (minutes for large
// frames on a software renderer). A counter every fragment increments, read through a persistent mapping,
// shows that the context and its buffer live on after the context object is gone (a destroyed context frees
// the buffer). Whether the queued draw has run by then is the renderer's affair: releasing the context
// hands it to the renderer's own threads, and nobody waits for it.
TEST(GlContext, DroppedContextIsLeftToTheProcessWithItsQueuedWork)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	constexpr int kSide = 32;
	std::string error;
	bool droppedFlag = false, currentAfterDrop = true, madeCurrentAgain = true;
	unsigned afterFinish = 0, afterDestruction = 0;
	std::thread worker([&] {
		try
		{
			const volatile GLuint* count = nullptr;
			{
				GL::Context context;
				const GLuint program = fragmentCountingProgram();
				if (!program)
					throw std::runtime_error("the counting program does not link");
				GLuint buffer = 0, texture = 0, framebuffer = 0, vertexArray = 0;
				const GLbitfield flags = GL_MAP_READ_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT;
				const GLuint zero = 0;
				glCreateBuffers(1, &buffer);
				glNamedBufferStorage(buffer, sizeof(GLuint), &zero, flags);
				count = static_cast<const volatile GLuint*>(glMapNamedBufferRange(buffer, 0, sizeof(GLuint), flags));
				if (!count)
					throw std::runtime_error("the counter cannot be mapped");
				glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffer);
				glCreateTextures(GL_TEXTURE_2D, 1, &texture);
				glTextureStorage2D(texture, 1, GL_R32F, kSide, kSide);
				glCreateFramebuffers(1, &framebuffer);
				glNamedFramebufferTexture(framebuffer, GL_COLOR_ATTACHMENT0, texture, 0);
				glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
				glCreateVertexArrays(1, &vertexArray);
				glBindVertexArray(vertexArray);
				glUseProgram(program);
				glViewport(0, 0, kSide, kSide);
				// One draw that runs, so that the counter is seen to count...
				glDrawArrays(GL_TRIANGLES, 0, 3);
				glFinish();
				afterFinish = *count;
				// ...and one left queued when the run fails.
				glDrawArrays(GL_TRIANGLES, 0, 3);
				context.dropPendingWork();
				droppedFlag = context.droppedPendingWork();
				currentAfterDrop = GL::hasCurrentContext();
				madeCurrentAgain = context.makeCurrent();
			}
			// The buffer lives on with the context the process keeps.
			afterDestruction = *count;
		}
		catch (const std::exception& e)
		{
			error = e.what();
		}
	});
	worker.join();
	ASSERT_TRUE(error.empty()) << error;
	EXPECT_EQ(afterFinish, unsigned(kSide * kSide)) << "the finished draw counted every fragment";
	EXPECT_GE(afterDestruction, afterFinish) << "the counter is still there to read";
	EXPECT_LE(afterDestruction, 2 * afterFinish) << "at most the one queued draw was added";
	EXPECT_TRUE(droppedFlag);
	EXPECT_FALSE(currentAfterDrop) << "the context is released from the thread";
	EXPECT_FALSE(madeCurrentAgain) << "a dropped context is not used again";
	EXPECT_TRUE(GL::hasCurrentContext()) << "the main thread keeps its context";
}
