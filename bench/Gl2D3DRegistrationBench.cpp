// Speed of one cost evaluation of the DRR registration: the DRR of a 128³ float volume into one 256 × 256
// shot on the GPU, then the similarity of DRR and shot (global NCC, mode 2, or local NCC with window 9,
// mode 3). Beside it the same evaluation in plain OpenMP loops: a ray march through the volume (trilinear,
// half-voxel steps) for every shot pixel along the rays of the shot's world-to-clip matrix, then the NCC
// with double sums. BM_GlobalModeCaptureRow: the Global-mode search's recoveries from 20 mm / 10° starts on
// the registration fixture's analytic shots (the suite checks the smaller rows).
//
//   build/release/bin/bench_Gl2D3DRegistrationBench

#include "bench/BenchEnvironment.h"
#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/GeometryUtils.h"
#include "ct/registration/Gl2D3DRegistration.h"
#include "tests/ct/registration/RegistrationFixture.h"

#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "host/reg/SimilarityMeasure.h"

#include <benchmark/benchmark.h>

#include <Eigen/Dense>

#include <cmath>
#include <algorithm>
#include <memory>
#include <random>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	constexpr int kVolume = 128;
	constexpr double kVoxel = 1.5;
	constexpr int kShot = 256;

	// The voxels are a second copy of the volume's values, which the CPU loops read directly while
	// the registration uses the image sets.
	struct Scene
	{
		std::unique_ptr<SharedImageSet> volume;
		std::unique_ptr<SharedImageSet> shots;
		std::vector<float> voxels;
	};

	// Builds the same volume and shot for the GPU and the CPU benchmark, so both work on equal
	// data.
	Scene makeScene()
	{
		Scene s;
		ImageDescriptor d(PixelType::Float, kVolume, kVolume, kVolume);
		d.setSpacing(kVoxel, kVoxel, kVoxel, true);
		auto v = TypedImage<float>::create(d);
		s.voxels.resize(v->size());
		const double c = (kVolume - 1) / 2.0;
		for (int z = 0; z < kVolume; ++z)
			for (int y = 0; y < kVolume; ++y)
				for (int x = 0; x < kVolume; ++x)
				{
					// An ellipsoid set off centre in y and flattened in z: r < 0.9 reaches 0.9 ×
					// 63.5 = 57 voxels from the centre along x, but only 48 along z.
					const double r = std::hypot(x - c, y - c * 0.9, (z - c) * 1.2) / c;
					const size_t k = (size_t(z) * kVolume + size_t(y)) * kVolume + size_t(x);
					// The waves keep the density inside between 0.01 and 0.03; outside it is 0.
					s.voxels[k] = r < 0.9 ? float(0.02 * (1.0 + 0.5 * std::sin(x * 0.2) * std::cos(y * 0.15 + z * 0.1))) : 0.0f;
				}
		std::copy(s.voxels.begin(), s.voxels.end(), v->pointer());
		s.volume = std::make_unique<SharedImageSet>(std::unique_ptr<MemImage>(std::move(v)));
		s.volume->setModality(Data::CT);

		ImageDescriptor sd(PixelType::Float, kShot, kShot);
		sd.setSpacing(1.0, 1.0, 1.0, true);
		s.shots = std::make_unique<SharedImageSet>();
		auto shot = TypedImage<float>::create(sd);
		// A pattern with values from 1 to 3, not a projection of the volume: the score says
		// nothing about a match, but the shot isn't constant, which the NCC needs for a nonzero
		// variance.
		for (size_t i = 0; i < shot->size(); ++i)
			shot->pointer()[i] = float(std::sin(double(i % 977) * 0.01) + 2.0);
		s.shots->add(std::unique_ptr<MemImage>(std::move(shot)));
		CT::Utils::makeConeBeamData(*s.shots);
		ConeBeamGeometry& g = ConeBeamMetadata::get(*s.shots).geometry();
		// With a magnification of 1000 / 600, the detector side of 400 covers 240 at the rotation
		// centre, more than the volume's side of 128 × 1.5 = 192.
		g.m_pars[ConeBeamGeometry::SourceDetDistance] = 1000.0;
		g.m_pars[ConeBeamGeometry::SourcePatDistance] = 600.0;
		g.m_pars[ConeBeamGeometry::DetSizeX] = 400.0;
		g.m_pars[ConeBeamGeometry::DetSizeY] = 400.0;
		g.m_pars[ConeBeamGeometry::ReconSize] = 200.0;
		g.m_useMatrices = false;
		return s;
	}

	void BM_CostGl(benchmark::State& state)
	{
		Bench::environment();
		Scene s = makeScene();
		Gl2D3DRegistration reg(s.shots.get(), s.volume.get());
		reg.similarityMeasure().setMode(int(state.range(0)));
		// One evaluation before the loop keeps first-call setup out of the timing. The
		// registration is given plain pointers into the scene, which therefore has to outlive it.
		double v = reg.evaluate();
		for (auto _ : state)
			v += reg.evaluate();
		benchmark::DoNotOptimize(v);
		state.SetItemsProcessed(state.iterations());
	}

	float sample(const std::vector<float>& vol, const Eigen::Vector3d& p)
	{
		// p in voxel coordinates.
		const int x = int(std::floor(p.x())), y = int(std::floor(p.y())), z = int(std::floor(p.z()));
		// Interpolation needs the next voxel along each axis, so the last usable lower index is
		// 126. Everything outside reads as 0, which lets rays start and end beyond the volume.
		if (x < 0 || y < 0 || z < 0 || x >= kVolume - 1 || y >= kVolume - 1 || z >= kVolume - 1)
			return 0.0f;
		const double fx = p.x() - x, fy = p.y() - y, fz = p.z() - z;
		const auto at = [&](int i, int j, int k) { return double(vol[(size_t(k) * kVolume + size_t(j)) * kVolume + size_t(i)]); };
		// The first digit stands for the y neighbour and the second for the z neighbour; x is
		// already interpolated in these four values.
		const double c00 = at(x, y, z) * (1 - fx) + at(x + 1, y, z) * fx, c10 = at(x, y + 1, z) * (1 - fx) + at(x + 1, y + 1, z) * fx;
		const double c01 = at(x, y, z + 1) * (1 - fx) + at(x + 1, y, z + 1) * fx,
					 c11 = at(x, y + 1, z + 1) * (1 - fx) + at(x + 1, y + 1, z + 1) * fx;
		return float(((c00 * (1 - fy) + c10 * fy) * (1 - fz)) + ((c01 * (1 - fy) + c11 * fy) * fz));
	}

	void BM_CostCpu(benchmark::State& state)
	{
		Scene s = makeScene();
		// The pose doesn't change between iterations, so one inverse, computed outside the timing,
		// serves all.
		const Eigen::Matrix4d inverse = GeometryUtils::matrixGlToImage(*s.shots, 0).inverse();
		const float* shot = static_cast<TypedImage<float>*>(s.shots->mem(0))->pointer();
		std::vector<float> drr(size_t(kShot) * kShot);
		const double half = (kVolume - 1) / 2.0, step = 0.5;
		double v = 0.0;
		for (auto _ : state)
		{
#pragma omp parallel for schedule(dynamic, 4)
			// Samples outside the volume return early, so rows differ in cost; handing them out
			// four at a time evens the load.
			for (int row = 0; row < kShot; ++row)
				for (int col = 0; col < kShot; ++col)
				{
					const double x = (col + 0.5) / kShot * 2 - 1, y = 1 - (row + 0.5) / kShot * 2;
					const Eigen::Vector4d n = inverse * Eigen::Vector4d(x, y, -1, 1), f = inverse * Eigen::Vector4d(x, y, 1, 1);
					// From world to voxel coordinates, with the world origin at the volume's
					// centre: 0 becomes 63.5 and 95.25 becomes 95.25 / 1.5 + 63.5 = 127, the last
					// voxel.
					const Eigen::Vector3d a = n.head<3>() / n.w() / kVoxel + Eigen::Vector3d::Constant(half);
					const Eigen::Vector3d b = f.head<3>() / f.w() / kVoxel + Eigen::Vector3d::Constant(half);
					const Eigen::Vector3d d = (b - a).normalized();
					// Rounded down, so a remainder shorter than one step at the far end is not
					// sampled.
					const int steps = int((b - a).norm() / step);
					double sum = 0.0;
					for (int i = 0; i < steps; ++i)
						sum += sample(s.voxels, a + (i + 0.5) * step * d);
					// Each sample stands for 0.5 voxels × 1.5 = 0.75 of length, which turns the
					// sum into a line integral.
					drr[size_t(row) * kShot + size_t(col)] = float(sum * step * kVoxel);
				}
			// The NCC takes two passes, because the deviations in the second need the means from
			// the first.
			double sa = 0, sb = 0, n = double(drr.size());
#pragma omp parallel for reduction(+ : sa, sb)
			for (long i = 0; i < long(drr.size()); ++i)
			{
				sa += drr[size_t(i)];
				sb += shot[i];
			}
			const double ma = sa / n, mb = sb / n;
			double caa = 0, cbb = 0, cab = 0;
#pragma omp parallel for reduction(+ : caa, cbb, cab)
			for (long i = 0; i < long(drr.size()); ++i)
			{
				const double p = drr[size_t(i)] - ma, q = shot[i] - mb;
				caa += p * p;
				cbb += q * q;
				cab += p * q;
			}
			v += cab / std::sqrt(caa * cbb);
		}
		benchmark::DoNotOptimize(v);
		state.SetItemsProcessed(state.iterations());
	}

	/// Six Global-mode runs of the default optimiser from starts 20 mm / 10° off the fixture's true pose
	/// (96² analytic shots, two shots 90° apart, global NCC): "recovered" counts the ends within 0.5 mm and
	/// 0.5°; the largest errors beside it.
	void BM_GlobalModeCaptureRow(benchmark::State& state)
	{
		namespace Fx = RegistrationFixture;
		Bench::environment();
		std::unique_ptr<SharedImageSet> volume = Fx::makeVolume();
		// Asks for the volume's GL side before the loop, so that preparing it doesn't count
		// towards the first search.
		volume->gl(-1);
		std::unique_ptr<SharedImageSet> shots = Fx::makeShots(2, 90.0);
		const Eigen::Matrix4d truth = Fx::truthIso();
		int recovered = 0;
		double maxT = 0.0, maxR = 0.0;
		for (auto _ : state)
		{
			// Reset in each iteration, as is the generator with its fixed seed, so the count
			// refers to the same six starts; the largest errors run on over all iterations.
			recovered = 0;
			std::mt19937 rng(68);
			for (int s = 0; s < 6; ++s)
			{
				Gl2D3DRegistration reg(shots.get(), volume.get());
				reg.p_parameterMode = Gl2D3DRegistration::ParameterMode::Global;
				ConeBeamGeometry& g = ConeBeamMetadata::get(*shots).geometry();
				// The search leaves its result in the shots' geometry, which all six runs share.
				// So each run first restores the true geometry and then replaces the iso matrix
				// with its own perturbed start.
				Fx::setGeometry(g, 90.0, Fx::kTruth);
				g.setIsoMatrix(Fx::perturbed(truth, 20.0, 10.0, rng));
				reg.compute();
				const double t = Fx::translationError(g.isoMatrix(), truth), r = Fx::rotationError(g.isoMatrix(), truth);
				// A run counts only if it reports status 0 and both errors are within their
				// limits; the maxima below include the runs that fail.
				recovered += reg.status() == 0 && t <= 0.5 && r <= 0.5;
				maxT = std::max(maxT, t);
				maxR = std::max(maxR, r);
			}
		}
		state.counters["recovered"] = recovered;
		state.counters["max_mm"] = maxT;
		state.counters["max_deg"] = maxR;
	}
}

// The argument is the similarity mode: 2 for global and 3 for local NCC.
BENCHMARK(BM_CostGl)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_CostCpu)->Unit(benchmark::kMillisecond)->MinTime(1.0);
// A single iteration already holds six complete searches.
BENCHMARK(BM_GlobalModeCaptureRow)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
