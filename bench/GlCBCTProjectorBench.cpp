// Speed of the GPU cone-beam projector beside plain OpenMP CPU code doing the same work: forward projection
// (projections per second; one trilinear sample per slice of voxels across the axis the ray advances on
// fastest, weighted by the ray's length within the slice) and backprojection (voxel updates per second, one
// update = one voxel receiving one projection; voxel-driven with bilinear interpolation). Two reads alone:
// a filtered texture read against four texel fetches mixed in the shader (BM_TextureFetch), and a volume
// read on slice centre planes from a 3-D texture against a 2-D array texture (BM_SliceFetch).
//
// Sizes: volumes of 64^3, 128^3 and 256^3 voxels (1 mm) and 360 projections of 256^2 pixels (1.5 mm) on a
// circular scan. Thread counts are set per run: LP_NUM_THREADS for a software renderer (read when the GL
// context is made), OMP_NUM_THREADS for the OpenMP code. After the runs the program prints the median time
// per iteration of each pair and the GL/OpenMP ratio (below 1: the GL projector is faster). Example:
//   LP_NUM_THREADS=8 OMP_NUM_THREADS=8 bench_GlCBCTProjectorBench --benchmark_filter=/128

#include "bench/BenchEnvironment.h"
#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/ImageProgram.h"
#include "host/gl/Sampler.h"
#include "host/lib/GlImage.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "tests/ct/CircularScanFixture.h"

#include <Eigen/Dense>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	/// One iteration's wall-clock seconds and the CPU seconds of all the process's threads (the renderer's
	/// included) meanwhile: on a loaded machine the CPU time still shows the work done.
	struct Timing
	{
		double wall = 0.0;
		double cpu = 0.0;
	};

	/// The timings of each benchmark run, by operation and size, for the ratio table.
	std::map<std::pair<std::string, int>, std::vector<Timing>>& timings()
	{
		static std::map<std::pair<std::string, int>, std::vector<Timing>> t;
		return t;
	}

	double processCpuSeconds()
	{
		rusage usage{};
		getrusage(RUSAGE_SELF, &usage);
		const auto seconds = [](const timeval& t) { return double(t.tv_sec) + 1e-6 * double(t.tv_usec); };
		return seconds(usage.ru_utime) + seconds(usage.ru_stime);
	}

	/// Runs body once per iteration, recording each iteration's timing under (what, n).
	template <typename Body>
	void timed(benchmark::State& state, const char* what, int n, Body&& body)
	{
		std::vector<Timing>& record = timings()[{what, n}];
		for (auto _ : state)
		{
			const auto start = std::chrono::steady_clock::now();
			const double cpuStart = processCpuSeconds();
			body();
			record.push_back({std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), processCpuSeconds() - cpuStart});
		}
	}

	double median(const std::vector<Timing>& timing, double Timing::*field)
	{
		std::vector<double> v;
		for (const Timing& t : timing)
			v.push_back(t.*field);
		std::sort(v.begin(), v.end());
		return v.empty() ? 0.0 : (v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]));
	}

	constexpr int kDetector = 256;
	constexpr int kFrames = 360;

	ScanFixture::CircularScan scan()
	{
		ScanFixture::CircularScan s;
		s.sod = 400.0;
		s.sdd = 800.0;
		s.width = s.height = kDetector;
		s.pixel = 1.5;
		s.frames = kFrames;
		return s;
	}

	double projectionValue(size_t k) { return 1.0 + 0.001 * double(k % 97); }

	std::unique_ptr<SharedImageSet> makeProjections()
	{
		return scan().makeProjections(PixelType::Float, false, [](int, size_t k) { return projectionValue(k); });
	}

	std::unique_ptr<SharedImageSet> makeVolume(int n)
	{
		auto mem = MemImage::create(ImageDescriptor(PixelType::Float, n, n, n, 1));
		float* p = static_cast<TypedImage<float>*>(mem.get())->pointer();
		for (size_t k = 0; k < size_t(n) * n * n; ++k)
			p[k] = float(k % 13) * 0.1f;
		return std::make_unique<SharedImageSet>(std::move(mem));
	}

	void BM_ForwardProjection(benchmark::State& state)
	{
		Bench::environment();
		const int n = int(state.range(0));
		auto volume = makeVolume(n);
		auto projections = makeProjections();
		GlCBCTProjector projector(*volume, *projections);
		projector.apply(*volume, *projections); // compiles the programs and uploads
		timed(state, "forward GL", n, [&] {
			if (projector.apply(*volume, *projections) != Status::Success)
				state.SkipWithError("forward projection failed");
		});
		state.counters["projections/s"] = benchmark::Counter(double(kFrames) * double(state.iterations()), benchmark::Counter::kIsRate);
	}

	void BM_Backprojection(benchmark::State& state)
	{
		Bench::environment();
		const int n = int(state.range(0));
		auto volume = makeVolume(n);
		auto projections = makeProjections();
		GlCBCTProjector projector(*volume, *projections);
		projector.applyAdjoint(*projections, *volume);
		timed(state, "backprojection GL", n, [&] {
			if (projector.applyAdjoint(*projections, *volume) != Status::Success)
				state.SkipWithError("backprojection failed");
		});
		state.counters["voxel updates/s"] =
			benchmark::Counter(double(n) * n * n * kFrames * double(state.iterations()), benchmark::Counter::kIsRate);
	}

	/// The same voxel-driven backprojection on the CPU, written to be fast rather than plain: single
	/// precision, one OpenMP task per row of voxels along x, each frame's projection of the row's start and
	/// its step along x computed once per row so that a voxel costs three multiply-adds and one division
	/// per frame; the projection sampled bilinearly and weighted by 1 / depth^2 as the GL shader weights by
	/// its Jacobian. range(1) chooses the loop order: 0 frames outside the row's voxels (the row's sums in
	/// a small array), 1 frames innermost (one sum in a register per voxel); the faster is the reference.
	void BM_CpuBackprojection(benchmark::State& state)
	{
		const int n = int(state.range(0));
		const bool framesInner = state.range(1) != 0;
		std::vector<Eigen::Matrix<float, 3, 4>> p(kFrames);
		for (int i = 0; i < kFrames; ++i)
			p[size_t(i)] = scan().projectionMatrix(i).cast<float>();
		std::vector<float> projections(size_t(kFrames) * kDetector * kDetector);
		for (size_t k = 0; k < projections.size(); ++k)
			projections[k] = float(projectionValue(k % (size_t(kDetector) * kDetector)));
		std::vector<float> volume(size_t(n) * n * n);
		const float half = 0.5f * float(n - 1);
		// The bilinear read of frame f at (u, w), weighted; 0 off the detector or behind the source.
		const auto sample = [&](int f, float qx, float qy, float qz) {
			const float inv = 1.f / qz;
			const float u = qx * inv, w = qy * inv;
			const int u0 = int(std::floor(u)), w0 = int(std::floor(w));
			if (qz <= 0.f || u0 < 0 || w0 < 0 || u0 + 1 >= kDetector || w0 + 1 >= kDetector)
				return 0.f;
			const float a = u - float(u0), b = w - float(w0);
			const float* r0 = projections.data() + size_t(f) * kDetector * kDetector + size_t(w0) * kDetector + size_t(u0);
			const float* r1 = r0 + kDetector;
			return inv * inv * ((1 - b) * ((1 - a) * r0[0] + a * r0[1]) + b * ((1 - a) * r1[0] + a * r1[1]));
		};
		timed(state, framesInner ? "backprojection OpenMP, frames innermost" : "backprojection OpenMP", n, [&] {
#pragma omp parallel
			{
				std::vector<float> sum(static_cast<size_t>(n));
				std::vector<Eigen::Vector3f> q0(kFrames), dq(kFrames);
#pragma omp for schedule(static)
				for (int row = 0; row < n * n; ++row)
				{
					const int y = row % n, z = row / n;
					const Eigen::Vector4f start(-half, float(y) - half, float(z) - half, 1.f);
					for (int f = 0; f < kFrames; ++f)
					{
						q0[size_t(f)] = p[size_t(f)] * start;
						dq[size_t(f)] = p[size_t(f)].col(0);
					}
					if (framesInner)
						for (int x = 0; x < n; ++x)
						{
							float s = 0.f;
							for (int f = 0; f < kFrames; ++f)
							{
								const Eigen::Vector3f q = q0[size_t(f)] + float(x) * dq[size_t(f)];
								s += sample(f, q.x(), q.y(), q.z());
							}
							sum[size_t(x)] = s;
						}
					else
					{
						std::fill(sum.begin(), sum.end(), 0.f);
						for (int f = 0; f < kFrames; ++f)
							for (int x = 0; x < n; ++x)
							{
								const Eigen::Vector3f q = q0[size_t(f)] + float(x) * dq[size_t(f)];
								sum[size_t(x)] += sample(f, q.x(), q.y(), q.z());
							}
					}
					std::copy(sum.begin(), sum.end(), volume.begin() + long(row) * n);
				}
			}
			benchmark::DoNotOptimize(volume.data());
		});
		state.counters["voxel updates/s"] =
			benchmark::Counter(double(n) * n * n * kFrames * double(state.iterations()), benchmark::Counter::kIsRate);
	}

	/// Trilinear interpolation of an n^3 volume at voxel coordinates (centres at integers), clamped to the
	/// edge like the GL projector's texture reads.
	float trilinear(const std::vector<float>& v, int n, float x, float y, float z)
	{
		const float hi = float(n - 1);
		x = std::clamp(x, 0.f, hi);
		y = std::clamp(y, 0.f, hi);
		z = std::clamp(z, 0.f, hi);
		const int x0 = std::min(int(x), n - 2), y0 = std::min(int(y), n - 2), z0 = std::min(int(z), n - 2);
		const float a = x - float(x0), b = y - float(y0), c = z - float(z0);
		const float* p = v.data() + (size_t(z0) * size_t(n) + size_t(y0)) * size_t(n) + size_t(x0);
		const size_t row = size_t(n), slice = size_t(n) * size_t(n);
		const float c00 = p[0] + a * (p[1] - p[0]), c10 = p[row] + a * (p[row + 1] - p[row]);
		const float c01 = p[slice] + a * (p[slice + 1] - p[slice]), c11 = p[slice + row] + a * (p[slice + row + 1] - p[slice + row]);
		const float c0 = c00 + b * (c10 - c00), c1 = c01 + b * (c11 - c01);
		return c0 + c * (c1 - c0);
	}

	/// The forward projection's ray integral on the CPU with the shader's sampling: the ray from the source to
	/// each pixel centre clipped to the volume box, one trilinear sample per slice of voxels across the axis
	/// along which it advances fastest (at the slice's centre plane, the partial end slices at their
	/// middle), each weighted by the ray's length within its slice; one OpenMP task per detector row.
	void BM_CpuForwardProjection(benchmark::State& state)
	{
		const int n = int(state.range(0));
		const ScanFixture::CircularScan s = scan();
		std::vector<float> volume(size_t(n) * n * n);
		for (size_t k = 0; k < volume.size(); ++k)
			volume[k] = float(k % 13) * 0.1f;
		std::vector<float> projections(size_t(kFrames) * kDetector * kDetector);
		std::vector<Eigen::Vector3f> sources(kFrames), corners(kFrames), du(kFrames), dv(kFrames);
		for (int f = 0; f < kFrames; ++f)
		{
			sources[size_t(f)] = s.source(f).cast<float>();
			corners[size_t(f)] = s.pixelPoint(f, 0, 0).cast<float>();
			du[size_t(f)] = (s.pixelPoint(f, 1, 0) - s.pixelPoint(f, 0, 0)).cast<float>();
			dv[size_t(f)] = (s.pixelPoint(f, 0, 1) - s.pixelPoint(f, 0, 0)).cast<float>();
		}
		const float half = 0.5f * float(n);
		timed(state, "forward OpenMP", n, [&] {
#pragma omp parallel for schedule(dynamic) collapse(2)
			for (int f = 0; f < kFrames; ++f)
				for (int v = 0; v < kDetector; ++v)
					for (int u = 0; u < kDetector; ++u)
					{
						const Eigen::Vector3f src = sources[size_t(f)];
						const Eigen::Vector3f dir = corners[size_t(f)] + float(u) * du[size_t(f)] + float(v) * dv[size_t(f)] - src;
						float t0 = 0.f, t1 = 1.f;
						for (int a = 0; a < 3; ++a)
						{
							if (std::abs(dir[a]) < 1e-12f)
							{
								if (std::abs(src[a]) > half)
									t1 = -1.f;
								continue;
							}
							const float lo = (-half - src[a]) / dir[a], hi = (half - src[a]) / dir[a];
							t0 = std::max(t0, std::min(lo, hi));
							t1 = std::min(t1, std::max(lo, hi));
						}
						float sum = 0.f;
						const float len = dir.norm();
						if (t1 > t0)
						{
							// Voxels are 1 mm: c is the coordinate along the fastest axis a, 0 on the box's face.
							int a = 0;
							for (int k = 1; k < 3; ++k)
								if (std::abs(dir[k]) > std::abs(dir[a]))
									a = k;
							float lo = src[a] + half + dir[a] * t0, hi = src[a] + half + dir[a] * t1;
							if (lo > hi)
								std::swap(lo, hi);
							// Voxel coordinates (centres at integers) of the ray's point at c.
							const Eigen::Vector3f perSlice = dir / dir[a];
							const Eigen::Vector3f origin = src + Eigen::Vector3f::Constant(half - 0.5f) - (src[a] + half) * perSlice;
							const auto at = [&](float c) {
								const Eigen::Vector3f p = origin + c * perSlice;
								return trilinear(volume, n, p.x(), p.y(), p.z());
							};
							const float firstWhole = std::ceil(lo), lastWhole = std::floor(hi);
							if (firstWhole > lastWhole)
								sum = at(0.5f * (lo + hi)) * (hi - lo);
							else
							{
								if (firstWhole > lo)
									sum += at(0.5f * (lo + firstWhole)) * (firstWhole - lo);
								if (hi > lastWhole)
									sum += at(0.5f * (lastWhole + hi)) * (hi - lastWhole);
								for (float c = firstWhole + 0.5f; c < lastWhole; c += 1.0f)
									sum += at(c);
							}
							sum *= len / std::abs(dir[a]);
						}
						projections[(size_t(f) * kDetector + size_t(v)) * kDetector + size_t(u)] = sum;
					}
			benchmark::DoNotOptimize(projections.data());
		});
		state.counters["projections/s"] = benchmark::Counter(double(kFrames) * double(state.iterations()), benchmark::Counter::kIsRate);
	}

	/// The two ways a shader can read a texture bilinearly: the sampler's filtering (texture) against four
	/// texelFetch reads mixed in the shader. 64 reads per pixel of a 1024^2 target from a 256^2 float image.
	const char* const kFetchShader = R"(
in vec3 texCoord;
out vec4 fragColor;
uniform sampler2D _image;
void main()
{
	vec2 size = vec2(textureSize(_image, 0));
	vec4 sum = vec4(0.0);
	for (int k = 0; k < 64; ++k)
	{
		vec2 tc = fract(texCoord.xy + vec2(0.37, 0.11) * float(k) / size);
#ifdef TEXEL_FETCH
		vec2 p = tc * size - 0.5;
		ivec2 i = clamp(ivec2(floor(p)), ivec2(0), ivec2(size) - 2);
		vec2 f = clamp(p - vec2(i), 0.0, 1.0);
		vec4 a = mix(texelFetch(_image, i, 0), texelFetch(_image, i + ivec2(1, 0), 0), f.x);
		vec4 b = mix(texelFetch(_image, i + ivec2(0, 1), 0), texelFetch(_image, i + ivec2(1, 1), 0), f.x);
		sum += mix(a, b, f.y);
#else
		sum += texture(_image, tc);
#endif
	}
	fragColor = sum;
}
)";

	/// Times a read shader: the program drawn into a 1024^2 float target once per iteration, reading the
	/// texture on unit 0 (bilinear, clamped to the edge) through the named sampler; 64 reads per target pixel.
	void timeReads(benchmark::State& state, GL::ImageProgram& program, GLuint texture, const char* sampler, const char* label)
	{
		GlImage target(ImageDescriptor(PixelType::Float, 1024, 1024));
		const GL::Sampler bilinear(GL_CLAMP_TO_EDGE, GL_LINEAR, GL_LINEAR);
		glBindTextureUnit(0, texture);
		glBindSampler(0, bilinear.id());
		program.enable();
		program.setArgument(sampler, 0);
		for (auto _ : state)
		{
			program.compute(target);
			glFinish();
		}
		glBindTextureUnit(0, 0);
		glBindSampler(0, 0);
		state.SetLabel(label);
		state.counters["reads/s"] = benchmark::Counter(64.0 * 1024 * 1024 * double(state.iterations()), benchmark::Counter::kIsRate);
	}

	/// A volume read on slice centre planes, as the forward projector samples it: trilinear filtering of a
	/// 3-D texture (whose weights along z are then 0 and 1) against bilinear filtering of the same slices as
	/// the layers of a 2-D array texture. 64 reads per pixel of a 1024^2 target from a 128^3 float volume,
	/// each read one slice on from the last.
	const char* const kSliceFetchShader = R"(
in vec3 texCoord;
out vec4 fragColor;
#ifdef ARRAY
uniform sampler2DArray _volume;
#else
uniform sampler3D _volume;
#endif
void main()
{
	vec3 size = vec3(textureSize(_volume, 0));
	vec4 sum = vec4(0.0);
	for (int k = 0; k < 64; ++k)
	{
		// Along k the point moves a little across the slice and one slice on, as along a ray.
		vec2 tc = fract(texCoord.xy + vec2(0.37, 0.11) * float(k) / size.xy);
		float slice = float((k + int(texCoord.x * 13.0)) % int(size.z));
#ifdef ARRAY
		sum += texture(_volume, vec3(tc, slice));
#else
		sum += texture(_volume, vec3(tc, (slice + 0.5) / size.z));
#endif
	}
	fragColor = sum;
}
)";

	void BM_SliceFetch(benchmark::State& state)
	{
		Bench::environment();
		const bool array = state.range(0) != 0;
		const int n = 128;
		std::vector<float> values(size_t(n) * n * n);
		for (size_t k = 0; k < values.size(); ++k)
			values[k] = float(k % 251);
		GLuint texture = 0;
		const GLenum target = array ? GL_TEXTURE_2D_ARRAY : GL_TEXTURE_3D;
		glCreateTextures(target, 1, &texture);
		glTextureStorage3D(texture, 1, GL_R32F, n, n, n);
		glTextureSubImage3D(texture, 0, 0, 0, 0, n, n, n, GL_RED, GL_FLOAT, values.data());
		auto program = GL::ImageProgram::fromSource(kSliceFetchShader, array ? "\n#define ARRAY\n" : "");
		timeReads(state, *program, texture, "_volume", array ? "2-D array, bilinear" : "3-D, trilinear");
		glDeleteTextures(1, &texture);
	}

	void BM_TextureFetch(benchmark::State& state)
	{
		Bench::environment();
		const bool fetch = state.range(0) != 0;
		std::vector<float> values(256 * 256);
		for (size_t k = 0; k < values.size(); ++k)
			values[k] = float(k % 251);
		GlImage image(ImageDescriptor(PixelType::Float, 256, 256), 0, values.data());
		auto program = GL::ImageProgram::fromSource(kFetchShader, fetch ? "\n#define TEXEL_FETCH\n" : "");
		timeReads(state, *program, image.id(), "_image", fetch ? "texelFetch and mix" : "filtered texture");
	}

	/// The median seconds per iteration of each GL run beside its OpenMP run, with their ratio, by wall clock
	/// and by CPU time of the whole process.
	void printRatios()
	{
		std::printf("\n%-16s %6s %10s %10s %9s %10s %10s %9s\n", "operation", "size", "GL s", "OpenMP s", "GL/OMP", "GL cpu s", "OMP cpu s",
			"GL/OMP");
		for (const char* op : {"forward", "backprojection"})
			for (int n : {64, 128, 256})
			{
				const auto gl = timings().find({std::string(op) + " GL", n});
				const auto cpu = timings().find({std::string(op) + " OpenMP", n});
				if (gl == timings().end() || cpu == timings().end())
					continue;
				const double gw = median(gl->second, &Timing::wall), cw = median(cpu->second, &Timing::wall);
				const double gc = median(gl->second, &Timing::cpu), cc = median(cpu->second, &Timing::cpu);
				std::printf("%-16s %6d %10.3f %10.3f %9.2f %10.3f %10.3f %9.2f\n", op, n, gw, cw, cw > 0.0 ? gw / cw : 0.0, gc, cc,
					cc > 0.0 ? gc / cc : 0.0);
			}
	}
}

BENCHMARK(BM_ForwardProjection)->Arg(64)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpuForwardProjection)->Arg(64)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Backprojection)->Arg(64)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpuBackprojection)->ArgsProduct({{64, 128, 256}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TextureFetch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SliceFetch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	printRatios();
	return 0;
}
