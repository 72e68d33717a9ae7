// Cost of the views' drawing path: a slice view of a 512 x 512 image rendered into its own framebuffer
// and read back as top-down RGBA rows (what an interactive view paints), at 1024 x 768 and 256 x 256;
// beside it the plain reference, one glReadPixels of a framebuffer of the same size without drawing.
//
//   build/release/bin/bench_ViewReadBackBench

#include "host/core/Log.h"
#include "host/gl/Context.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/GlRenderTarget.h"
#include "host/gl/GlSliceView.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace Ostrelan;

namespace
{
	GL::Context& context()
	{
		static GL::Context c = [] {
			Log::setConsoleOutput(false);
			return GL::Context();
		}();
		return c;
	}

	/// range(0) x range(1): the view size in pixels.
	void BM_SliceViewRenderAndReadBack(benchmark::State& state)
	{
		context().makeCurrent();
		const int w = int(state.range(0)), h = int(state.range(1));
		auto image = TypedImage<float>::create(512, 512);
		for (int y = 0; y < 512; ++y)
			for (int x = 0; x < 512; ++x)
				image->at(x, y) = float((x * y) % 100);
		SharedImageSet set(std::move(image));
		DisplayOptions2d options;
		options.setLevel(50.0);
		options.setWindow(100.0);
		GlSliceView view;
		view.slice().slice().sizes = Eigen::Vector2d(256.0, 256.0);
		view.slice().setData({{&set, &options}});
		GlRenderTarget target;
		for (auto _ : state)
		{
			target.render(view, w, h, Eigen::Vector4f(0, 0, 0, 1));
			benchmark::DoNotOptimize(target.pixels().data());
		}
	}
	BENCHMARK(BM_SliceViewRenderAndReadBack)->Args({1024, 768})->Args({256, 256})->Unit(benchmark::kMillisecond);

	/// Reference: one read-back of an RGBA8 framebuffer, nothing drawn, no row flip.
	void BM_PlainReadPixels(benchmark::State& state)
	{
		context().makeCurrent();
		const int w = int(state.range(0)), h = int(state.range(1));
		GLuint texture = 0, fbo = 0;
		glGenTextures(1, &texture);
		glBindTexture(GL_TEXTURE_2D, texture);
		glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
		glGenFramebuffers(1, &fbo);
		glBindFramebuffer(GL_FRAMEBUFFER, fbo);
		glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
		glPixelStorei(GL_PACK_ALIGNMENT, 1);
		std::vector<std::uint8_t> pixels(size_t(w) * size_t(h) * 4);
		for (auto _ : state)
		{
			glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
			benchmark::DoNotOptimize(pixels.data());
		}
		glBindFramebuffer(GL_FRAMEBUFFER, 0);
		glDeleteFramebuffers(1, &fbo);
		glDeleteTextures(1, &texture);
	}
	BENCHMARK(BM_PlainReadPixels)->Args({1024, 768})->Args({256, 256})->Unit(benchmark::kMillisecond);
}

BENCHMARK_MAIN();
