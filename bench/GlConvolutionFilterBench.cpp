// Speed of the host's row convolution on the GPU in its two forms, the direct sum and the product of
// spectra, for kernels of 3 to 1025 taps on 32 frames of 256 x 256 and 1024 x 64 pixels; beside them the
// same convolution in plain OpenMP (single precision, taps outermost, vectorised). The crossover of the
// two GPU forms sets GlConvolutionFilter::fourierFromTaps().
//
//   build/release/bin/bench_GlConvolutionFilterBench

#include "bench/BenchEnvironment.h"
#include "host/gl/GlConvolutionFilter.h"
#include "host/gl/GlHeaders.h"
#include "host/lib/GlImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace Ostrelan;

namespace
{
	constexpr int kFrames = 32;

	// The taps are 1 / (1 + d²) with d counted from index n / 2, so n = 3 gives 0.5, 1, 0.5. They
	// are symmetric for odd n, the only counts registered below.
	std::vector<float> taps(int n)
	{
		std::vector<float> t(static_cast<size_t>(n));
		for (int k = 0; k < n; ++k)
			t[size_t(k)] = 1.f / float(1 + (k - n / 2) * (k - n / 2));
		return t;
	}

	/// range(0): taps; range(1): row width (the frame holds 65536 pixels); range(2): 0 direct, 1 spectral.
	void BM_ConvolutionGl(benchmark::State& state)
	{
		Bench::environment();
		// The width must divide 65536 to keep the pixel count constant: 256 gives 256 rows, 1024
		// gives 64.
		const int n = int(state.range(0)), w = int(state.range(1)), h = 65536 / w;
		auto kernel = GlImage::createKernel(taps(n));
		GlConvolutionFilter filter;
		filter.setMethod(state.range(2) == 0 ? GlConvolutionFilter::Method::Direct : GlConvolutionFilter::Method::Fourier);
		filter.setKernel(*kernel);
		std::vector<std::unique_ptr<SharedImage>> in, out;
		for (int i = 0; i < kFrames; ++i)
		{
			auto mem = std::make_shared<TypedImage<float>>(ImageDescriptor(PixelType::Float, w, h, 1, 1));
			for (size_t k = 0; k < mem->descriptor().size(); ++k)
				mem->pointer()[k] = float(k % 97) * 0.01f;
			in.push_back(std::make_unique<SharedImage>(mem));
			// Asking for the GL side of both images here keeps its first-time setup out of the
			// timed loop.
			in.back()->gl();
			out.push_back(std::make_unique<SharedImage>(std::make_shared<TypedImage<float>>(ImageDescriptor(PixelType::Float, w, h, 1, 1))));
			out.back()->gl();
		}
		// An untimed first run takes whatever the filter prepares on first use.
		filter.compute(*in[0], *out[0]);
		for (auto _ : state)
		{
			for (int i = 0; i < kFrames; ++i)
				if (!filter.compute(*in[size_t(i)], *out[size_t(i)]))
					state.SkipWithError("convolution failed");
			// GL calls may return before the GPU has done the work; without this wait the loop
			// would time little more than their submission.
			glFinish();
		}
		state.counters["spectral"] = filter.lastUsedFourier() ? 1 : 0;
		state.counters["rows/s"] = benchmark::Counter(double(kFrames) * h * double(state.iterations()), benchmark::Counter::kIsRate);
	}

	void BM_ConvolutionOpenMP(benchmark::State& state)
	{
		const int n = int(state.range(0)), w = int(state.range(1)), h = 65536 / w, d = (n - 1) / 2;
		const std::vector<float> t = taps(n);
		std::vector<float> in(size_t(kFrames) * 65536), out(in.size());
		for (size_t k = 0; k < in.size(); ++k)
			in[k] = float(k % 97) * 0.01f;
		for (auto _ : state)
		{
#pragma omp parallel
			{
				// Each thread owns its buffer. The d zeros at either end are never overwritten, so
				// pixels beyond the row count as 0.
				std::vector<float> padded(size_t(w + 2 * d), 0.f);
#pragma omp for schedule(static)
				for (int row = 0; row < kFrames * h; ++row)
				{
					std::copy(in.data() + size_t(row) * w, in.data() + size_t(row + 1) * w, padded.data() + d);
					float* o = out.data() + size_t(row) * w;
					// The tap loop accumulates into the row, so the previous iteration's result
					// must be cleared first.
					std::fill(o, o + w, 0.f);
					for (int k = 0; k < n; ++k)
					{
						const float tap = t[size_t(k)];
						// src[x] is input pixel x + d - k. For n = 3 (d = 1), k = 0 reads the
						// right neighbour and k = 2 the left; the reads stay within the w + 2d
						// elements.
						const float* src = padded.data() + 2 * d - k;
						for (int x = 0; x < w; ++x)
							o[x] += tap * src[x];
					}
				}
			}
			benchmark::DoNotOptimize(out.data());
		}
		state.counters["rows/s"] = benchmark::Counter(double(kFrames) * h * double(state.iterations()), benchmark::Counter::kIsRate);
	}

	void glArgs(benchmark::internal::Benchmark* b)
	{
		// The order of the arguments must match range(0) to range(2) in the benchmark.
		for (int w : {256, 1024})
			for (int n : {3, 5, 9, 17, 33, 65, 257, 1025})
				for (int method : {0, 1})
					b->Args({n, w, method});
	}

	void cpuArgs(benchmark::internal::Benchmark* b)
	{
		for (int w : {256, 1024})
			for (int n : {3, 17, 257, 1025})
				b->Args({n, w});
	}
}

// Wall time sets the rates, because CPU time would miss the waiting for the GPU.
BENCHMARK(BM_ConvolutionGl)->Apply(glArgs)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ConvolutionOpenMP)->Apply(cpuArgs)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

BENCHMARK_MAIN();
