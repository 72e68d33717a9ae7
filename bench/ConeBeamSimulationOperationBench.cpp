// The cone-beam simulation operation on a training sample: a CT of 128³ voxels and a label map of the same
// grid into 16 frames of 256² (the volume's projections plus one mask channel), beside a bare cone-beam
// simulation of the same frames; and the operation's four pixel-wise expressions on the CPU road (frames in
// memory only) beside plain OpenMP loops of the same formulas. GPU runs end with a finish, so the figures
// include the drawing.

#include "bench/BenchEnvironment.h"
#include "ct/ml/simulation/ConeBeamSimulationExpressions.h"
#include "ct/ml/simulation/ConeBeamSimulationOperation.h"
#include "ct/simulation/ConeBeamSimulation.h"
#include "host/gl/GlInfo.h"
#include "host/lib/DataList.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "host/ml/DataElement.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;
namespace Expr = Ostrelan::CT::ConeBeamSimulationExpressions;

namespace
{
	// Two lazily built scenes feed the benchmarks: one set of balls for the GPU pair, and one set
	// of in-memory images for the expression and plain-loop pairs. Each scene is built once, on
	// first use and ahead of the timed loop, and is then shared by its benchmarks. What one
	// benchmark writes into a scene therefore stays there for the next. Both halves of a pair use
	// the same sizes and count items the same way, so their item rates compare directly.
	constexpr int kVolume = 128;
	constexpr int kDetector = 256;
	constexpr int kFrames = 16;

	// Fills a cubic grid with a centred ball. The centre is 63.5 on each axis, between the two
	// middle voxels, and the radius is 0.4 * 128 = 51.2 voxels, so the ball stays clear of the
	// faces. The test is strict, and both values are cast to T.
	template <typename T>
	std::shared_ptr<SharedImageSet> ballSet(float inside, float outside, Data::Modality modality)
	{
		auto image = TypedImage<T>::create(kVolume, kVolume, kVolume, 1);
		const double c = 0.5 * (kVolume - 1);
		for (int z = 0; z < kVolume; ++z)
			for (int y = 0; y < kVolume; ++y)
				for (int x = 0; x < kVolume; ++x)
				{
					const double d = std::sqrt((x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c));
					image->at(x, y, z) = T(d < 0.4 * kVolume ? inside : outside);
				}
		// The image is moved into the set, so `image` is null from here on.
		auto set = std::make_shared<SharedImageSet>(std::unique_ptr<MemImage>(std::move(image)));
		set->setModality(modality);
		return set;
	}

	// The member initialisers build both sets in memory before the constructor body runs. The body
	// must then create the context before the first gl() call. Because the environment's static is
	// complete before this one, it is destroyed after it, so the sets go while the context still
	// exists.
	struct Sample
	{
		std::shared_ptr<SharedImageSet> ct = ballSet<float>(1.0f, 0.0f, Data::CT);
		std::shared_ptr<SharedImageSet> labels = ballSet<unsigned char>(1.0f, 0.0f, Data::LabelMap);
		Sample()
		{
			Bench::environment();
			ct->get(0)->gl();
			labels->get(0)->gl();
		}
	};

	Sample& sample()
	{
		static Sample s;
		return s;
	}

	void BM_Operation(benchmark::State& state)
	{
		Sample& s = sample();
		// Set up once outside the loop, whereas the bare simulation below constructs its object in
		// every iteration.
		ConeBeamSimulationOperation op;
		op.p_simulationPreset = 1;
		op.p_numFrames = kFrames;
		op.p_width = kDetector;
		op.p_height = kDetector;
		for (auto _ : state)
		{
			// The item holds the sample's sets: the operation replaces the elements, not the sets.
			ML::DataItem item;
			item.set("ct", std::make_unique<ML::ImageElement>(s.ct));
			item.set("seg", std::make_unique<ML::ImageElement>(s.labels));
			op.process(item);
			GL::finish();
			benchmark::DoNotOptimize(item.size());
		}
		// Items are frames, 16 per iteration, so the reported item rate reads as frames per
		// second.
		state.SetItemsProcessed(state.iterations() * int64_t(kFrames));
	}

	void BM_BareSimulation(benchmark::State& state)
	{
		Sample& s = sample();
		for (auto _ : state)
		{
			ConeBeamSimulation simulation(*s.ct->get(0), nullptr);
			simulation.p_geometryPreset = ConeBeamSimulation::GeometryPreset::FullScan;
			simulation.p_projType = ConeBeamSimulation::Projection::LogConverted;
			simulation.p_frames = kFrames;
			simulation.p_width = kDetector;
			simulation.p_height = kDetector;
			simulation.compute();
			GL::finish();
			// The output is taken and released within the iteration, so its release is timed too
			// and results do not pile up between iterations.
			OwningDataList out = simulation.takeOutput();
			benchmark::DoNotOptimize(out.size());
		}
		state.SetItemsProcessed(state.iterations() * int64_t(kFrames));
	}

	/// Frames of 256² in memory only, so that the expressions take the CPU road.
	std::unique_ptr<SharedImageSet> cpuFrames(PixelType type, float value)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int f = 0; f < kFrames; ++f)
		{
			auto image = MemImage::create(ImageDescriptor(type, kDetector, kDetector, 1, 1));
			if (type == PixelType::Float)
				for (int i = 0; i < kDetector * kDetector; ++i)
					static_cast<float*>(image->data())[i] = value * float(i % 97);
			set->add(std::move(image));
		}
		return set;
	}

	// Sources and destinations are allocated up front, so the timed loops write into existing
	// images. `shifted`, `indicator` and `masks` are outputs; `projections` is both input and
	// output of the intensity pair.
	struct CpuScene
	{
		std::unique_ptr<SharedImageSet> volume = std::make_unique<SharedImageSet>(std::unique_ptr<MemImage>(TypedImage<float>::create(kVolume, kVolume, kVolume, 1)));
		std::unique_ptr<SharedImageSet> shifted = std::make_unique<SharedImageSet>(std::unique_ptr<MemImage>(TypedImage<float>::create(kVolume, kVolume, kVolume, 1)));
		std::unique_ptr<SharedImageSet> labels = std::make_unique<SharedImageSet>(std::unique_ptr<MemImage>(TypedImage<unsigned char>::create(kVolume, kVolume, kVolume, 1)));
		std::unique_ptr<SharedImageSet> indicator = std::make_unique<SharedImageSet>(std::unique_ptr<MemImage>(TypedImage<unsigned char>::create(kVolume, kVolume, kVolume, 1)));
		std::unique_ptr<SharedImageSet> projections = cpuFrames(PixelType::Float, 0.5f);
		std::unique_ptr<SharedImageSet> masks = cpuFrames(PixelType::UByte, 0.0f);
		CpuScene()
		{
			Bench::environment();
			auto* v = static_cast<float*>(volume->mem(0)->data());
			auto* l = static_cast<unsigned char*>(labels->mem(0)->data());
			for (size_t i = 0; i < volume->mem(0)->size(); ++i)
			{
				// The values cycle through -500 to 499, so adding 500 gives 0 to 999. The labels
				// cycle through 0, 1, 2, so about a third of the voxels match label 1. One loop
				// fills both because the grids are equal.
				v[i] = float(i % 1000) - 500.0f;
				l[i] = (unsigned char)(i % 3);
			}
		}
	};

	CpuScene& cpuScene()
	{
		static CpuScene s;
		return s;
	}

	size_t volumeValues() { return size_t(kVolume) * kVolume * kVolume; }

	void BM_ShiftedVolume(benchmark::State& state)
	{
		CpuScene& s = cpuScene();
		for (auto _ : state)
			ImageMath::Array<SharedImageSet>(s.shifted.get()).assign(Expr::shiftedVolume(*s.volume, -500.0));
		state.SetItemsProcessed(state.iterations() * int64_t(volumeValues()));
	}

	// The sum is formed in double and then narrowed to float. The source is left untouched, so
	// each iteration does identical work.
	void BM_ShiftedVolumePlain(benchmark::State& state)
	{
		CpuScene& s = cpuScene();
		const float* in = static_cast<const float*>(s.volume->mem(0)->data());
		float* out = static_cast<float*>(s.shifted->mem(0)->data());
		const long n = long(volumeValues());
		for (auto _ : state)
		{
#pragma omp parallel for schedule(static)
			for (long i = 0; i < n; ++i)
				out[i] = float(double(in[i]) + 500.0);
			// Makes the compiler treat the stored values as observed, so it cannot drop the loop's
			// writes.
			benchmark::ClobberMemory();
		}
		state.SetItemsProcessed(state.iterations() * int64_t(volumeValues()));
	}

	void BM_LabelIndicator(benchmark::State& state)
	{
		CpuScene& s = cpuScene();
		for (auto _ : state)
			ImageMath::Array<SharedImageSet>(s.indicator.get()).assign(Expr::labelIndicator(*s.labels, 1));
		state.SetItemsProcessed(state.iterations() * int64_t(volumeValues()));
	}

	void BM_LabelIndicatorPlain(benchmark::State& state)
	{
		CpuScene& s = cpuScene();
		const auto* in = static_cast<const unsigned char*>(s.labels->mem(0)->data());
		auto* out = static_cast<unsigned char*>(s.indicator->mem(0)->data());
		const long n = long(volumeValues());
		for (auto _ : state)
		{
#pragma omp parallel for schedule(static)
			// The comparison with zero is exact, since 8-bit labels are whole numbers in double:
			// labels 0, 1, 2 give distances 1, 0, 1 and outputs 0, 1, 0.
			for (long i = 0; i < n; ++i)
				out[i] = std::abs(double(in[i]) - 1.0) == 0.0 ? 1 : 0;
			benchmark::ClobberMemory();
		}
		state.SetItemsProcessed(state.iterations() * int64_t(volumeValues()));
	}

	void BM_ProjectedMask(benchmark::State& state)
	{
		CpuScene& s = cpuScene();
		for (auto _ : state)
			ImageMath::Array<SharedImageSet>(s.masks.get()).assign(Expr::projectedLabelMask(*s.projections));
		state.SetItemsProcessed(state.iterations() * int64_t(kFrames) * kDetector * kDetector);
	}

	void BM_ProjectedMaskPlain(benchmark::State& state)
	{
		CpuScene& s = cpuScene();
		const int pixels = kDetector * kDetector;
		for (auto _ : state)
		{
#pragma omp parallel for schedule(static)
			// The threads share out whole frames, so at most 16 of them have work. The test is
			// strict: on the initial ramp pixel 0 gives 0 and pixel 1, at 0.5, gives 1.
			for (int f = 0; f < kFrames; ++f)
			{
				const auto* in = static_cast<const float*>(s.projections->mem(f)->data());
				auto* out = static_cast<unsigned char*>(s.masks->mem(f)->data());
				for (int i = 0; i < pixels; ++i)
					out[i] = in[i] > 0.0f ? 1 : 0;
			}
			benchmark::ClobberMemory();
		}
		state.SetItemsProcessed(state.iterations() * int64_t(kFrames) * pixels);
	}

	// In place, so the values shrink towards 1 over the iterations; the work per value stays the same.
	void BM_Intensity(benchmark::State& state)
	{
		CpuScene& s = cpuScene();
		for (auto _ : state)
			ImageMath::Array<SharedImageSet>(s.projections.get()).assign(Expr::projectionIntensity(*s.projections, 48.0));
		state.SetItemsProcessed(state.iterations() * int64_t(kFrames) * kDetector * kDetector);
	}

	void BM_IntensityPlain(benchmark::State& state)
	{
		CpuScene& s = cpuScene();
		const int pixels = kDetector * kDetector;
		for (auto _ : state)
		{
#pragma omp parallel for schedule(static)
			for (int f = 0; f < kFrames; ++f)
			{
				// Reads and overwrites the same frames, continuing from whatever earlier runs
				// left. A pixel starting at 48 goes to exp(-1) = 0.368, then 0.992, then 0.980,
				// and settles near 0.98.
				auto* p = static_cast<float*>(s.projections->mem(f)->data());
				for (int i = 0; i < pixels; ++i)
					p[i] = float(std::exp((-1.0 * double(p[i])) / 48.0));
			}
			benchmark::ClobberMemory();
		}
		state.SetItemsProcessed(state.iterations() * int64_t(kFrames) * pixels);
	}
}

// Wall-clock time is used because the work runs on the GPU or on OpenMP workers, which the main
// thread's CPU time would not cover.
BENCHMARK(BM_Operation)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareSimulation)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ShiftedVolume)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ShiftedVolumePlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LabelIndicator)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LabelIndicatorPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
// The mask pair is registered ahead of the intensity pair, which overwrites the projections. After
// one intensity pass the ramp's zeros have become 1, so the masks would no longer see any
// background pixels.
BENCHMARK(BM_ProjectedMask)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProjectedMaskPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Intensity)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IntensityPlain)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
