// Speed of the geometry self-calibration: one cost evaluation per metric (FDK of a legacy scan of 60
// frames of 64 × 64 pixels into 48³ voxels, then the score), and the residual, total-variation and local-NCC
// measures alone on 48³ volumes beside plain OpenMP loops of their formulas.
//
//   build/release/bin/bench_GeometrySelfCalibrationBench

#include "bench/BenchEnvironment.h"
#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/GeometryUtils.h"
#include "ct/reconstruction/problems/IsotropicTV.h"
#include "ct/reconstruction/operators/LinearOperator.h"
#include "ct/reconstruction/problems/L2Pow2.h"
#include "ct/registration/GeometrySelfCalibration.h"

#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "host/reg/SimilarityMeasure.h"

#include <benchmark/benchmark.h>

#include <Eigen/Dense>

#include <cmath>
#include <memory>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	// The derived sizes fit together: the detector is 64 × 1.5 = 96 wide and the volume 48 × 1.25
	// = 60.
	constexpr int kFrames = 60;
	constexpr int kDetector = 64;
	constexpr double kPixel = 1.5;
	constexpr int kGrid = 48;
	constexpr double kVoxel = 1.25;

	// Takes a point relative to the volume's centre, in the units of kVoxel. The three balls don't
	// overlap, so the sum is 0, 0.02, 0.04 or 0.03; their farthest reach from the centre is about
	// 18, well inside the volume's half side of 30.
	double ballValue(const Eigen::Vector3d& p)
	{
		struct Ball
		{
			Eigen::Vector3d c;
			double r, density;
		};
		static const Ball balls[] = {{{7, -5, 3}, 8.0, 0.02}, {{-9, 7, -4}, 6.0, 0.04}, {{4, 11, 8}, 4.0, 0.03}};
		double v = 0.0;
		for (const Ball& b : balls)
			v += (p - b.c).norm() <= b.r ? b.density : 0.0;
		return v;
	}

	// The shift is in voxels and is added to the sampling point, so a positive shift moves the
	// balls towards negative x: 0.7 moves them by 0.7 × 1.25 = 0.875.
	std::unique_ptr<SharedImageSet> makeVolume(double shift)
	{
		ImageDescriptor d(PixelType::Float, kGrid, kGrid, kGrid);
		d.setSpacing(kVoxel, kVoxel, kVoxel, true);
		auto v = TypedImage<float>::create(d);
		// The centre falls between voxels 23 and 24, at 23.5, so the voxel centres run from
		// -29.375 to 29.375. The x index runs fastest in memory, as the plain loops below assume.
		const double c = (kGrid - 1) / 2.0;
		for (int z = 0; z < kGrid; ++z)
			for (int y = 0; y < kGrid; ++y)
				for (int x = 0; x < kGrid; ++x)
					(*v)[(size_t(z) * kGrid + size_t(y)) * kGrid + size_t(x)] =
						float(ballValue(Eigen::Vector3d(x - c + shift, y - c, z - c) * kVoxel));
		auto set = std::make_unique<SharedImageSet>(std::unique_ptr<MemImage>(std::move(v)));
		set->setModality(Data::CT);
		return set;
	}

	/// The legacy scan; its pixels are sums of the balls sampled along each ray (a rough line integral is
	/// enough for timing).
	std::unique_ptr<SharedImageSet> makeScan()
	{
		auto set = std::make_unique<SharedImageSet>();
		ImageDescriptor d(PixelType::Float, kDetector, kDetector);
		d.setSpacing(kPixel, kPixel, 1.0, true);
		for (int i = 0; i < kFrames; ++i)
			set->add(std::unique_ptr<MemImage>(TypedImage<float>::create(d)));
		set->setModality(Data::XRay);
		CT::Utils::makeConeBeamData(*set);
		ConeBeamGeometry& g = ConeBeamMetadata::get(*set).geometry();
		// The magnification is 800 / 500 = 1.6, so the detector side of 96 covers 96 / 1.6 = 60 at
		// the rotation centre, the side of the reconstructed cube.
		g.m_pars[ConeBeamGeometry::SourceDetDistance] = 800.0;
		g.m_pars[ConeBeamGeometry::SourcePatDistance] = 500.0;
		g.m_pars[ConeBeamGeometry::DetSizeX] = kDetector * kPixel;
		g.m_pars[ConeBeamGeometry::DetSizeY] = kDetector * kPixel;
		g.m_pars[ConeBeamGeometry::ReconSize] = kGrid * kVoxel;
		g.m_pars[ConeBeamGeometry::AngleRange] = 360.0;
		g.m_useMatrices = false;
		g.m_framePars.resize(kFrames);
		for (int i = 0; i < kFrames; ++i)
		{
			// The matrix depends on the geometry, so the parameters above have to be set first.
			// Its inverse leads from clip coordinates back into space.
			const Eigen::Matrix4d inverse = GeometryUtils::matrixGlToImage(*set, i).inverse();
			auto* image = static_cast<TypedImage<float>*>(set->mem(i));
			for (int v = 0; v < kDetector; ++v)
				for (int u = 0; u < kDetector; ++u)
				{
					// Pixel centres in clip coordinates: column 0 gives x = -0.984 and row 0 gives
					// y = 0.984, so y falls as the row number grows.
					const double x = (u + 0.5) / kDetector * 2.0 - 1.0, y = 1.0 - (v + 0.5) / kDetector * 2.0;
					// The pixel's points on the near (z = -1) and far (z = 1) clip planes; the
					// division by w that follows turns them into the two ends of the ray.
					const Eigen::Vector4d n = inverse * Eigen::Vector4d(x, y, -1.0, 1.0), f = inverse * Eigen::Vector4d(x, y, 1.0, 1.0);
					const Eigen::Vector3d a = n.head<3>() / n.w(), b = f.head<3>() / f.w();
					double sum = 0.0;
					// Midpoint rule: 400 equal pieces, each read at its middle, then scaled by the
					// ray length / 400.
					for (int s = 0; s < 400; ++s)
						sum += ballValue(a + (b - a) * ((s + 0.5) / 400.0));
					(*image)[size_t(v) * kDetector + size_t(u)] = float(sum * (b - a).norm() / 400.0);
				}
			// The pixels were written through the memory pointer, so the image has to be told that
			// its memory copy has changed.
			set->get(i)->setDirtyMem();
		}
		return set;
	}

	void BM_Evaluation(benchmark::State& state)
	{
		Bench::environment();
		// Both sets are built on the first call and shared by all six modes, outside the timed
		// loop.
		static std::unique_ptr<SharedImageSet> scan = makeScan();
		static std::unique_ptr<SharedImageSet> reference = makeVolume(0.0);
		const auto mode = GeometrySelfCalibration::Mode(state.range(0));
		// Only these two modes score against a reference volume. The others get a null reference,
		// and their grid is set by hand below to the reference's voxel count and spacing, which
		// keeps the work comparable.
		const bool withReference = mode == GeometrySelfCalibration::Mode::LocalNCC3D || mode == GeometrySelfCalibration::Mode::Residual3D;
		GeometrySelfCalibration algorithm(*scan, withReference ? reference.get() : nullptr);
		if (!withReference)
		{
			ReconstructionAlgorithm& r = *algorithm.getReconAlgorithm();
			ImageDescriptorWorld grid = r.volumeDescriptor();
			grid.setDimensions(Eigen::Vector3i::Constant(kGrid), false);
			grid.setSpacing(Eigen::Vector3d::Constant(kVoxel), true);
			r.setVolumeDescriptor(grid, true);
		}
		algorithm.p_mode = mode;
		const auto& p = ConeBeamMetadata::get(*scan).geometry().m_pars;
		// A copy of the geometry's parameters, so evaluate gets no pointer into the geometry
		// itself; each iteration passes this same vector.
		std::vector<double> x(p.begin(), p.end());
		for (auto _ : state)
			benchmark::DoNotOptimize(algorithm.evaluate(17, x.data(), nullptr));
	}
	// One run per mode number, 0 to 5, with three iterations each. Wall time is used because the
	// calling thread's CPU time would miss work done by other threads or the GPU.
	BENCHMARK(BM_Evaluation)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

	// Two volumes 0.7 voxels apart, so that the difference measures have something to find. The
	// pointers stay valid as long as the pair, and the casts rely on makeVolume creating float
	// images.
	struct Pair
	{
		std::unique_ptr<SharedImageSet> a = makeVolume(0.0), b = makeVolume(0.7);
		const float* pa() const { return static_cast<TypedImage<float>*>(a->mem(0))->pointer(); }
		const float* pb() const { return static_cast<TypedImage<float>*>(b->mem(0))->pointer(); }
	};
	// Built at the first call and kept until the program ends; the benchmarks call it before their
	// loops, so the construction isn't timed.
	Pair& pair()
	{
		static Pair p;
		return p;
	}

	void BM_Residual3D_Measure(benchmark::State& state)
	{
		Bench::environment();
		Pair& p = pair();
		for (auto _ : state)
		{
			// The functional is made anew in each iteration, so its construction counts towards
			// the time.
			L2Pow2 difference(nullptr, p.b.get());
			benchmark::DoNotOptimize(difference.eval(*p.a));
		}
	}
	BENCHMARK(BM_Residual3D_Measure)->Unit(benchmark::kMillisecond)->UseRealTime();

	void BM_Residual3D_PlainLoop(benchmark::State& state)
	{
		Pair& p = pair();
		const float *a = p.pa(), *b = p.pb();
		const long n = long(kGrid) * kGrid * kGrid;
		for (auto _ : state)
		{
			// Half the sum of squared differences; the reduction gives each thread its own sum and
			// adds them at the end.
			double sum = 0.0;
#pragma omp parallel for reduction(+ : sum)
			for (long k = 0; k < n; ++k)
				sum += double(a[k] - b[k]) * double(a[k] - b[k]);
			benchmark::DoNotOptimize(0.5 * sum);
		}
	}
	BENCHMARK(BM_Residual3D_PlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

	void BM_TotalVariation_Measure(benchmark::State& state)
	{
		Bench::environment();
		Pair& p = pair();
		// As with the residual, the functional's construction is part of the timed work.
		for (auto _ : state)
			benchmark::DoNotOptimize(IsotropicTV(*p.a).eval(*p.a));
	}
	BENCHMARK(BM_TotalVariation_Measure)->Unit(benchmark::kMillisecond)->UseRealTime();

	void BM_TotalVariation_PlainLoop(benchmark::State& state)
	{
		Pair& p = pair();
		const float* a = p.pa();
		const int n = kGrid;
		for (auto _ : state)
		{
			double sum = 0.0;
#pragma omp parallel for reduction(+ : sum)
			for (int z = 0; z < n; ++z)
				for (int y = 0; y < n; ++y)
					for (int x = 0; x < n; ++x)
					{
						const size_t k = (size_t(z) * n + size_t(y)) * n + size_t(x);
						// Forward differences, taken as 0 at the last voxel of an axis so that
						// nothing is read past the volume. The spacing is the same along all axes,
						// so one division after the root suffices: a step of 0.02 along x alone
						// adds 0.02 / 1.25 = 0.016.
						const double gx = x + 1 < n ? a[k + 1] - a[k] : 0.0;
						const double gy = y + 1 < n ? a[k + size_t(n)] - a[k] : 0.0;
						const double gz = z + 1 < n ? a[k + size_t(n) * n] - a[k] : 0.0;
						sum += std::sqrt(gx * gx + gy * gy + gz * gz) / kVoxel;
					}
			benchmark::DoNotOptimize(sum);
		}
	}
	BENCHMARK(BM_TotalVariation_PlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

	void BM_LocalNCC_Measure(benchmark::State& state)
	{
		Bench::environment();
		Pair& p = pair();
		// Set up once before the loop, so only compute is timed. The patch size of 9 matches the
		// plain loop's half width of 4 (2 × 4 + 1).
		SimilarityMeasureWrapper measure(nullptr, nullptr, 3);
		measure.setPatchSize(9, 1, 0);
		measure.setImage1(p.a->get(0));
		measure.setImage2(p.b->get(0));
		measure.enableMasks(false, false);
		for (auto _ : state)
			benchmark::DoNotOptimize(measure.compute());
	}
	BENCHMARK(BM_LocalNCC_Measure)->Unit(benchmark::kMillisecond)->UseRealTime();

	void BM_LocalNCC_PlainLoop(benchmark::State& state)
	{
		Pair& p = pair();
		const float *a = p.pa(), *b = p.pb();
		const int n = kGrid, h = 4;
		for (auto _ : state)
		{
			double total = 0.0;
			long counted = 0;
#pragma omp parallel for reduction(+ : total, counted)
			for (int z = 0; z < n; ++z)
				for (int y = 0; y < n; ++y)
					for (int x = 0; x < n; ++x)
					{
						double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
						int m = 0;
						// The window is cut off at the volume's faces, so m varies from 5³ = 125
						// voxels in a corner to 9³ = 729 inside; the means must divide by m, not
						// by a fixed size.
						for (int dz = std::max(0, z - h); dz <= std::min(n - 1, z + h); ++dz)
							for (int dy = std::max(0, y - h); dy <= std::min(n - 1, y + h); ++dy)
								for (int dx = std::max(0, x - h); dx <= std::min(n - 1, x + h); ++dx)
								{
									const size_t k = (size_t(dz) * n + size_t(dy)) * n + size_t(dx);
									sa += a[k], sb += b[k], saa += double(a[k]) * a[k], sbb += double(b[k]) * b[k], sab += double(a[k]) * b[k];
									++m;
								}
						const double va = saa / m - (sa / m) * (sa / m), vb = sbb / m - (sb / m) * (sb / m);
						// Flat windows have no variance and would divide by zero, so they are left
						// out of both the sum and the count. One voxel of 0.02 in an otherwise
						// empty full window has a variance of about 5.5e-7 and still passes.
						if (va > 1e-8 && vb > 1e-8)
						{
							total += (sab / m - (sa / m) * (sb / m)) / std::sqrt(va * vb);
							++counted;
						}
					}
			// The mean over the counted windows, or 0 if there were none.
			benchmark::DoNotOptimize(counted ? total / double(counted) : 0.0);
		}
	}
	BENCHMARK(BM_LocalNCC_PlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK_MAIN();
