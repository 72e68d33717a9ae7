// Speed of the registration's similarity measures on the GPU: masked global NCC and local NCC (window 9) of
// two float images of 512 x 512 and 128 x 128 x 128 pixels (image 1 under a box mask, image 2 under an
// intensity mask); beside them the same formulas in plain OpenMP loops (double sums; the local measure with
// separable box sums, as on the GPU).
//
//   build/release/bin/bench_SimilarityMeasureBench

#include "bench/BenchEnvironment.h"
#include "host/lib/CroppingMask.h"
#include "host/lib/IntensityMask.h"
#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"
#include "host/reg/SimilarityMeasure.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

using namespace Ostrelan;

namespace
{
	Eigen::Vector3i grid(int64_t which) { return which == 0 ? Eigen::Vector3i(512, 512, 1) : Eigen::Vector3i(128, 128, 128); }

	struct Pair
	{
		std::shared_ptr<TypedImage<float>> a, b;
		std::unique_ptr<SharedImage> sa, sb;
		std::shared_ptr<CroppingMask> box;
		std::shared_ptr<IntensityMask> intensity;
	};

	Pair makePair(const Eigen::Vector3i& d)
	{
		Pair p;
		const ImageDescriptor desc(PixelType::Float, d.x(), d.y(), d.z(), 1);
		p.a = std::make_shared<TypedImage<float>>(desc);
		p.b = std::make_shared<TypedImage<float>>(desc);
		for (size_t i = 0; i < desc.size(); ++i)
		{
			const float v = float(std::sin(double(i % 1013) * 0.01) + double((i * 7919) % 101) * 0.003);
			p.a->pointer()[i] = v;
			p.b->pointer()[i] = 0.8f * v + float((i * 104729) % 97) * 0.002f;
		}
		p.box = std::make_shared<CroppingMask>(d);
		p.box->setBorder(Eigen::Vector3i(d.x() / 8, d.y() / 8, d.z() / 8), Eigen::Vector3i(d.x() / 8, d.y() / 8, d.z() / 8));
		p.intensity = std::make_shared<IntensityMask>(PixelType::Float, -0.5f);
		p.sa = std::make_unique<SharedImage>(p.a);
		p.sb = std::make_unique<SharedImage>(p.b);
		p.sa->setMask(p.box);
		p.sb->setMask(p.intensity);
		p.sa->gl();
		p.sb->gl();
		return p;
	}

	/// range(0): 0 for 512², 1 for 128³; range(1): mode (2 NCC, 3 local NCC).
	void BM_SimilarityGl(benchmark::State& state)
	{
		Bench::environment();
		Pair p = makePair(grid(state.range(0)));
		SimilarityMeasureWrapper measure(p.sa.get(), p.sb.get(), int(state.range(1)));
		measure.setPatchSize(9, 1, 0);
		bool ok = false;
		measure.compute(&ok);
		if (!ok)
			state.SkipWithError("measure failed");
		double v = 0.0;
		for (auto _ : state)
			v += measure.compute();
		benchmark::DoNotOptimize(v);
		state.SetItemsProcessed(state.iterations() * int64_t(p.a->descriptor().size()));
	}

	/// The same formulas on the CPU.
	void BM_SimilarityCpu(benchmark::State& state)
	{
		const Eigen::Vector3i d = grid(state.range(0));
		Pair p = makePair(d);
		const int64_t n = int64_t(p.a->descriptor().size());
		const float* a = p.a->pointer();
		const float* b = p.b->pointer();
		const bool local = state.range(1) == 3;
		std::vector<float> c(static_cast<size_t>(n));
		std::vector<float> stats[6], tmp(static_cast<size_t>(n) * 6);
		for (auto& s : stats)
			s.resize(size_t(n));
		double v = 0.0;
		for (auto _ : state)
		{
			double sw = 0, sa = 0, sb = 0;
#pragma omp parallel for reduction(+ : sw, sa, sb)
			for (int64_t i = 0; i < n; ++i)
			{
				const int x = int(i % d.x()), y = int((i / d.x()) % d.y()), z = int(i / (int64_t(d.x()) * d.y()));
				const Eigen::Vector3i pos(x, y, z);
				const bool keep = p.box->maskValue(pos, a[i]) && p.intensity->maskValue(pos, b[i]);
				c[size_t(i)] = keep ? 1.0f : 0.0f;
				sw += c[size_t(i)];
				sa += c[size_t(i)] * a[i];
				sb += c[size_t(i)] * b[i];
			}
			const double ma = sa / sw, mb = sb / sw;
			// Global moments: the NCC itself, and for the local measure the levels below which a window is
			// flat in an image (1 % of the image's variance).
			double vaa = 0, vbb = 0, vab = 0;
#pragma omp parallel for reduction(+ : vaa, vbb, vab)
			for (int64_t i = 0; i < n; ++i)
			{
				const double da = a[i] - ma, db = b[i] - mb;
				vaa += c[size_t(i)] * da * da;
				vbb += c[size_t(i)] * db * db;
				vab += c[size_t(i)] * da * db;
			}
			if (!local)
			{
				v += vab / std::sqrt(vaa * vbb);
				continue;
			}
			const double flatA = std::max(1e-8, 0.01 * vaa / sw), flatB = std::max(1e-8, 0.01 * vbb / sw);
#pragma omp parallel for
			for (int64_t i = 0; i < n; ++i)
			{
				const float w = c[size_t(i)], da = float(a[i] - ma), db = float(b[i] - mb);
				stats[0][size_t(i)] = w;
				stats[1][size_t(i)] = w * da;
				stats[2][size_t(i)] = w * db;
				stats[3][size_t(i)] = w * da * da;
				stats[4][size_t(i)] = w * db * db;
				stats[5][size_t(i)] = w * da * db;
			}
			// Box sums of edge 9 along each axis, cut at the edges.
			const int64_t strides[3] = {1, d.x(), int64_t(d.x()) * d.y()};
			for (int axis = 0; axis < (d.z() > 1 ? 3 : 2); ++axis)
				for (int k = 0; k < 6; ++k)
				{
					std::vector<float>& s = stats[k];
					float* t = tmp.data() + size_t(k) * size_t(n);
#pragma omp parallel for
					for (int64_t i = 0; i < n; ++i)
					{
						const int coord = int((i / strides[axis]) % d[axis]);
						float sum = 0.0f;
						for (int o = -4; o <= 4; ++o)
							if (coord + o >= 0 && coord + o < d[axis])
								sum += s[size_t(i + o * strides[axis])];
						t[i] = sum;
					}
					std::copy(t, t + n, s.begin());
				}
			double num = 0, den = 0;
#pragma omp parallel for reduction(+ : num, den)
			for (int64_t i = 0; i < n; ++i)
			{
				const double w = c[size_t(i)], m = stats[0][size_t(i)];
				if (w <= 0 || m <= 0)
					continue;
				const double va = stats[3][size_t(i)] - stats[1][size_t(i)] * stats[1][size_t(i)] / m;
				const double vb = stats[4][size_t(i)] - stats[2][size_t(i)] * stats[2][size_t(i)] / m;
				const double cv = stats[5][size_t(i)] - stats[1][size_t(i)] * stats[2][size_t(i)] / m;
				// Flat in both images: left out; flat in one: no correlation.
				const bool isFlatA = va <= flatA * m, isFlatB = vb <= flatB * m;
				if (isFlatA && isFlatB)
					continue;
				num += isFlatA || isFlatB ? 0.0 : w * cv / std::sqrt(va * vb);
				den += w;
			}
			v += num / den;
		}
		benchmark::DoNotOptimize(v);
		state.SetItemsProcessed(state.iterations() * n);
	}
}

BENCHMARK(BM_SimilarityGl)->ArgsProduct({{0, 1}, {2, 3}})->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_SimilarityCpu)->ArgsProduct({{0, 1}, {2, 3}})->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK_MAIN();
