// Speed of one cost evaluation of the beam-hardening compensation (four terms, single and dual material) on
// the embedded reconstruction's 128 × 128 × 50 grid, next to a plain OpenMP loop of the same formula on
// volumes of that size: single material Σ((Σ x_i·F_i − h̄)·m)²; dual material the combination, a separable
// Gaussian (σ 1 voxel, radius 3) along x, y and z, and Σ |TV|·m with forward differences. The algorithm is
// run once per mode beforehand on a bent water cylinder (the cost reads the term volumes of that run).

#include "bench/BenchEnvironment.h"
#include "ct/reconstruction/decorators/beamhardening/BeamHardeningCompensation.h"
#include "tests/ct/CircularScanFixture.h"

#include "host/lib/SharedImageSet.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	constexpr int kW = 128, kH = 128, kD = 50;
	constexpr size_t kVoxels = size_t(kW) * kH * kD;

	/// A compensation of a bent water cylinder (radius 40 mm) after one run in the given mode.
	struct Prepared
	{
		std::unique_ptr<SharedImageSet> projections;
		std::unique_ptr<BeamHardeningCompensation> algorithm;
	};

	Prepared prepare(bool dual)
	{
		Bench::environment();
		ScanFixture::CircularScan s;
		s.sod = 300.0;
		s.sdd = 600.0;
		s.width = 160;
		s.height = 96;
		s.pixel = 1.6;
		s.frames = 90;
		ScanFixture::Ellipsoid water, bone;
		water.axes = Eigen::Vector3d(40.0, 40.0, 1e4);
		bone.axes = Eigen::Vector3d(12.0, 12.0, 1e4);
		bone.centre = Eigen::Vector3d(10.0, 0.0, 0.0);
		Prepared p;
		p.projections = s.makeProjections(PixelType::Float, false, [&](int frame, size_t k) {
			const Eigen::Vector3d a = s.source(frame), b = s.pixelPoint(frame, double(k % size_t(s.width)), double(k / size_t(s.width)));
			if (!dual)
			{
				const double pw = 0.02 * water.chord(a, b);
				return pw - 0.2 * pw * pw;
			}
			const double inBone = bone.chord(a, b), pw = 0.2 * (water.chord(a, b) - inBone), pb = 0.6 * inBone;
			return pw + pb - 0.02 * pb * pb;
		});
		p.algorithm = std::make_unique<BeamHardeningCompensation>(*p.projections);
		p.algorithm->p_N = 4;
		if (dual)
		{
			p.algorithm->p_mode = BeamHardeningCompensation::DualMaterial;
			p.algorithm->p_ignoreMixedTerms = false;
		}
		p.algorithm->compute();
		return p;
	}

	Prepared& prepared(bool dual)
	{
		static Prepared single = prepare(false);
		static Prepared both = prepare(true);
		return dual ? both : single;
	}

	void costEvaluation(benchmark::State& state, bool dual)
	{
		Prepared& p = prepared(dual);
		if (p.algorithm->status() != 0 || p.algorithm->termReconstructions().size() != 4)
		{
			state.SkipWithError("the preparing run failed");
			return;
		}
		const double x[4] = {dual ? 1.0 : 0.0, 1.0, 0.01, -0.01};
		for (auto _ : state)
			benchmark::DoNotOptimize(p.algorithm->evaluate(4, x, nullptr));
	}

	/// Plain data of the benchmark's size.
	struct Volumes
	{
		std::vector<std::vector<float>> terms;
		std::vector<uint8_t> mask;
		std::vector<float> combined, work;
		Volumes()
			: terms(4, std::vector<float>(kVoxels)), mask(kVoxels), combined(kVoxels), work(kVoxels)
		{
			for (size_t i = 0; i < kVoxels; ++i)
			{
				for (size_t t = 0; t < 4; ++t)
					terms[t][i] = float(std::sin(0.001 * double(i) * double(t + 1)));
				mask[i] = (i / 7) % 3 != 0;
			}
		}
	};

	Volumes& volumes()
	{
		static Volumes v;
		return v;
	}

	void combine(Volumes& v, const double* x)
	{
#pragma omp parallel for schedule(static)
		for (long long i = 0; i < (long long)kVoxels; ++i)
		{
			double sum = 0.0;
			for (size_t t = 0; t < 4; ++t)
				sum += x[t] * v.terms[t][size_t(i)];
			v.combined[size_t(i)] = float(sum);
		}
	}

	/// One axis of the separable Gaussian (σ 1, radius 3, clamped at the borders) from `in` into `out`.
	void smoothAxis(const std::vector<float>& in, std::vector<float>& out, int axis)
	{
		const int size[3] = {kW, kH, kD};
		const long long stride[3] = {1, kW, (long long)kW * kH};
		float weights[4];
		float total = 0.0f;
		for (int k = 0; k <= 3; ++k)
		{
			weights[k] = float(std::exp(-0.5 * k * k));
			total += k == 0 ? weights[k] : 2.0f * weights[k];
		}
#pragma omp parallel for schedule(static)
		for (int z = 0; z < kD; ++z)
			for (int y = 0; y < kH; ++y)
				for (int x = 0; x < kW; ++x)
				{
					const int p[3] = {x, y, z};
					const long long i = x + (long long)kW * (y + (long long)kH * z);
					float sum = 0.0f;
					for (int k = -3; k <= 3; ++k)
					{
						const int q = std::min(std::max(p[axis] + k, 0), size[axis] - 1);
						sum += weights[std::abs(k)] * in[size_t(i + (q - p[axis]) * stride[axis])];
					}
					out[size_t(i)] = sum / total;
				}
	}

	void plainLoop(benchmark::State& state, bool dual)
	{
		Volumes& v = volumes();
		const double x[4] = {dual ? 1.0 : 0.0, 1.0, 0.01, -0.01};
		const double mean = 0.3;
		for (auto _ : state)
		{
			combine(v, x);
			double cost = 0.0;
			if (!dual)
			{
#pragma omp parallel for reduction(+ : cost) schedule(static)
				for (long long i = 0; i < (long long)kVoxels; ++i)
				{
					const double d = (v.combined[size_t(i)] - mean) * v.mask[size_t(i)];
					cost += d * d;
				}
			}
			else
			{
				smoothAxis(v.combined, v.work, 0);
				smoothAxis(v.work, v.combined, 1);
				smoothAxis(v.combined, v.work, 2);
				const std::vector<float>& c = v.work;
#pragma omp parallel for reduction(+ : cost) schedule(static)
				for (int z = 0; z < kD; ++z)
					for (int y = 0; y < kH; ++y)
						for (int x0 = 0; x0 < kW; ++x0)
						{
							const size_t i = size_t(x0) + size_t(kW) * (size_t(y) + size_t(kH) * size_t(z));
							const double here = c[i];
							const double nx = x0 + 1 < kW ? c[i + 1] : 0.0, ny = y + 1 < kH ? c[i + kW] : 0.0,
										 nz = z + 1 < kD ? c[i + size_t(kW) * kH] : 0.0;
							cost += (std::abs(nx - here) + std::abs(ny - here) + std::abs(nz - here)) * v.mask[i];
						}
			}
			benchmark::DoNotOptimize(cost);
		}
	}
}

BENCHMARK_CAPTURE(costEvaluation, Single, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(plainLoop, Single, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(costEvaluation, Dual, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(plainLoop, Dual, true)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
