// Speed of the grid correction's inpainting mask and of the bake of one frame.
//
// - The inpainting mask of one 1024² frame with 150 inlier beads as the correction builds it: one
//   whole-frame expression pass per bead (on the GPU where the frame is, else on the CPU) and the final
//   binarisation; the same passes forced onto the CPU; and a plain disc rasteriser in the same run that
//   visits only each bead's bounding box.
// - The bake of one 1024² float frame through a dense deformation (21 × 21 field) by
//   `BakeDeformationAlgorithm::bakeFrame`, beside a plain bilinear loop that reads the same field and frame.
// Milliseconds per frame. Example:
//   OMP_NUM_THREADS=2 bench_GridCorrectionStepsBench

#include "bench/BenchEnvironment.h"
#include "ct/grid/GridBasedDistortionCorrection.h"
#include "ct/imagemath/GridInpaintingExpressions.h"
#include "host/gl/GlDenseDeformation.h"
#include "host/lib/BakeDeformationAlgorithm.h"
#include "host/lib/ImageDescriptorWorld.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	// Times two correction steps against hand-written loops on identical synthetic data. Each
	// benchmark first builds its own frame, which also brings up the shared bench environment, and
	// then derives beads or a deformation field from fixed formulas, so every run sees the same
	// input. Matrices and input are prepared before the timed loop; what stands inside the loop is
	// what gets measured. The results are never compared with each other, so the variants stay
	// comparable only while their radii, field and sampling rules are kept in step.
	constexpr int kSize = 1024;

	std::unique_ptr<SharedImageSet> frameSet()
	{
		Bench::environment();
		ImageDescriptor d(PixelType::Float, kSize, kSize);
		// With 0.25 mm pixels the frame covers 256 mm, and 1 mm equals 4 pixels, the factor that
		// the disc radii below rely on.
		d.setSpacing(0.25, 0.25, 1.0, true);
		auto typed = std::make_unique<TypedImage<float>>(d);
		for (int y = 0; y < kSize; ++y)
			for (int x = 0; x < kSize; ++x)
				typed->at(x, y, 0, 0) = float(std::sin(0.05 * x) * std::cos(0.03 * y));
		auto set = std::make_unique<SharedImageSet>();
		set->add(std::unique_ptr<MemImage>(std::move(typed)));
		return set;
	}

	/// 150 inlier beads of radius 1.5 mm on a 10 × 15 grid of period 16 mm.
	GridBasedDistortionCorrection::BeadLists beads()
	{
		std::vector<GridBasedDistortionCorrection::BeadDetection> list;
		for (int j = 0; j < 15; ++j)
			for (int i = 0; i < 10; ++i)
			{
				GridBasedDistortionCorrection::BeadDetection b;
				// The 0.3 and -0.2 mm shifts keep the centres off the regular 16 mm raster.
				// Neighbours are 64 pixels apart, so discs of radius 8 pixels never overlap.
				b.center = Eigen::Vector2d(-80.0 + 16.0 * i + 0.3, -115.0 + 16.0 * j - 0.2);
				b.radius = 1.5;
				b.withinTolerance = true;
				list.push_back(b);
			}
		// The outer list is indexed by frame, and the single entry belongs to frame 0.
		return {list};
	}

	void BM_InpaintingMaskAsBuilt(benchmark::State& state)
	{
		auto set = frameSet();
		const auto list = beads();
		for (auto _ : state)
		{
			auto mask = GridBasedDistortionCorrection::createInpaintingMask(*set, list, 2);
			// Requests the mask in main memory within the timed loop, so that a mask made on the
			// GPU is timed together with its transfer.
			mask->get(0)->syncMem();
			benchmark::DoNotOptimize(mask);
		}
	}

	void BM_InpaintingMaskCpuPasses(benchmark::State& state)
	{
		auto set = frameSet();
		const auto list = beads();
		SharedImage& frame = *set->get(0);
		const Eigen::Matrix4d toPixel = frame.worldToPixelMatrix();
		ImageDescriptor d(PixelType::UByte, kSize, kSize);
		d.setSpacing(0.25, 0.25, 1.0, true);
		for (auto _ : state)
		{
			// A new mask per iteration puts its allocation into the measured time, unlike the
			// plain rasteriser, which reuses one buffer.
			SharedImage mask(std::shared_ptr<MemImage>(std::make_shared<TypedImage<uint8_t>>(d)));
			for (const auto& b : list[0])
			{
				const Eigen::Vector2d c = (toPixel * Eigen::Vector4d(b.center.x(), b.center.y(), 0, 1)).head<2>();
				// The radius is in pixels: 1.5 mm × 4 + 2 pixels of margin = 8. The margin matches
				// the 2 passed to `createInpaintingMask`, so change them together.
				GridCorrectionExpressions::paintBeadDisc(mask, c, 2.0 + 4.0 * b.radius, GridCorrectionExpressions::Device::CpuOnly);
			}
			GridCorrectionExpressions::binariseInpaintingMask(mask, GridCorrectionExpressions::Device::CpuOnly);
			benchmark::DoNotOptimize(mask.mem());
		}
	}

	void BM_PlainDiscRasteriserReference(benchmark::State& state)
	{
		auto set = frameSet();
		const auto list = beads();
		const Eigen::Matrix4d toPixel = set->get(0)->worldToPixelMatrix();
		std::vector<uint8_t> mask(size_t(kSize) * kSize);
		for (auto _ : state)
		{
			// Refills the whole mask with 1 each time, since the discs only write zeros and would
			// otherwise persist from the previous iteration.
			std::fill(mask.begin(), mask.end(), uint8_t(1));
			for (const auto& b : list[0])
			{
				const Eigen::Vector2d c = (toPixel * Eigen::Vector4d(b.center.x(), b.center.y(), 0, 1)).head<2>();
				const double r = 2.0 + 4.0 * b.radius;
				// The box is rounded outwards and cut to the frame, so a disc beyond the edge
				// gives an empty loop instead of a bad index. For c.x = 100.4 and r = 8, x runs
				// from 92 to 109.
				for (int y = std::max(0, int(std::floor(c.y() - r))); y <= std::min(kSize - 1, int(std::ceil(c.y() + r))); ++y)
					for (int x = std::max(0, int(std::floor(c.x() - r))); x <= std::min(kSize - 1, int(std::ceil(c.x() + r))); ++x)
						if (std::hypot(x - c.x(), y - c.y()) <= r)
							mask[size_t(y) * kSize + size_t(x)] = 0;
			}
			benchmark::DoNotOptimize(mask.data());
		}
	}

	std::shared_ptr<GlDenseDeformation> field()
	{
		ImageDescriptor d(PixelType::Float, 21, 21, 1, 3);
		d.setSpacing(13.0, 13.0, 1.0, true);
		Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
		// Turning the field by 0.17 rad about z misaligns its axes with the frame's, so a lookup
		// needs the full matrix and not just a scale.
		toWorld.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.17, Eigen::Vector3d::UnitZ()).toRotationMatrix();
		auto deformation = std::make_shared<GlDenseDeformation>(ImageDescriptorWorld(d, toWorld));
		auto* f = static_cast<TypedImage<float>*>(deformation->displacementField().mem());
		for (int y = 0; y < 21; ++y)
			for (int x = 0; x < 21; ++x)
			{
				// Displacements are in world units (mm) and vanish at the central node. At node
				// (20, 20) they are 0.2 in x and -0.3 in y.
				f->at(x, y, 0, 0) = float(0.002 * (x - 10) * (x - 10));
				f->at(x, y, 0, 1) = float(-0.003 * (y - 10) * (x - 10));
			}
		// The values went in through a raw pointer, which the image cannot notice, so the change
		// in main memory must be announced before other copies are used.
		deformation->displacementField().setDirtyMem();
		return deformation;
	}

	void BM_Bake(benchmark::State& state)
	{
		auto set = frameSet();
		set->get(0)->setDeformation(field());
		// Constructed after the deformation is attached and outside the loop, so only `bakeFrame`
		// is timed.
		BakeDeformationAlgorithm bake(*set);
		for (auto _ : state)
		{
			auto baked = bake.bakeFrame(0);
			benchmark::DoNotOptimize(baked.image);
		}
	}

	void BM_PlainBilinearBakeReference(benchmark::State& state)
	{
		auto set = frameSet();
		const auto deformation = field();
		const SharedImage& frame = *set->get(0);
		const auto* in = static_cast<const TypedImage<float>*>(frame.mem());
		const auto* f = static_cast<const TypedImage<float>*>(deformation->displacementField().mem());
		const Eigen::Matrix4d p2w = frame.pixelToWorldMatrix(), w2p = frame.worldToPixelMatrix();
		const Eigen::Matrix4d w2f = deformation->displacementField().worldToPixelMatrix();
		std::vector<float> out(size_t(kSize) * kSize);
		// Clamping comes first: it repeats the border values outside the grid and makes the int
		// casts round down correctly. At x = 20 with w = 21, x0 and x1 are both 20 and fx is 0; x
		// = 2.25 weights columns 2 and 3 by 0.75 and 0.25.
		const auto bilinear = [](auto at, int w, int h, double x, double y) {
			x = std::clamp(x, 0.0, double(w - 1));
			y = std::clamp(y, 0.0, double(h - 1));
			const int x0 = int(x), y0 = int(y), x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
			const double fx = x - x0, fy = y - y0;
			return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x1, y0)) + fy * ((1 - fx) * at(x0, y1) + fx * at(x1, y1));
		};
		for (auto _ : state)
		{
#pragma omp parallel for schedule(static)
			for (int y = 0; y < kSize; ++y)
				for (int x = 0; x < kSize; ++x)
				{
					// Works backwards from the output pixel: its world position picks the
					// displacement, and the displaced position picks the input sample, so no
					// output pixel stays unfilled. A shift of 0.2 mm moves the sample by 0.8
					// pixel.
					const Eigen::Vector4d q = p2w * Eigen::Vector4d(x, y, 0, 1);
					const Eigen::Vector4d g = w2f * q;
					const double ux = bilinear([&](int a, int b) { return double(f->at(a, b, 0, 0)); }, 21, 21, g.x(), g.y());
					const double uy = bilinear([&](int a, int b) { return double(f->at(a, b, 0, 1)); }, 21, 21, g.x(), g.y());
					const Eigen::Vector4d s = w2p * Eigen::Vector4d(q.x() + ux, q.y() + uy, q.z(), 1.0);
					// Each thread writes only its own rows, so the loop needs no locking.
					out[size_t(y) * kSize + size_t(x)] =
						float(bilinear([&](int a, int b) { return double(in->at(a, b, 0, 0)); }, kSize, kSize, s.x(), s.y()));
				}
			benchmark::DoNotOptimize(out.data());
		}
	}
}

// Process CPU time includes worker threads, which the main thread's clock would miss, while
// wall-clock time is the basis of the reported rate. The fixed count bounds the run time of the
// slow variants; the plain rasteriser leaves the count to the library.
BENCHMARK(BM_InpaintingMaskAsBuilt)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);
BENCHMARK(BM_InpaintingMaskCpuPasses)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlainDiscRasteriserReference)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Bake)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(5);
BENCHMARK(BM_PlainBilinearBakeReference)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(5);

BENCHMARK_MAIN();
