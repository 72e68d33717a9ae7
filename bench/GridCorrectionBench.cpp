// Speed of the grid correction's preparation of its resampled frames.
//
// Frames of the bead-grid phantom, 512² at 0.5 mm (dark beads of radius 5 px every 40 px). Measured:
// - making the algorithm on 64 frames, as a panel does when it opens (the resampled frames are made when
//   first needed, so this is the cost of opening);
// - making the algorithm on four frames and its resampled frames (field detection, resampling onto 1024²
//   float frames, crop disc, inpainting outside the circle); frames per second in items_per_second;
// - its resampling of one frame onto its 1024² target with the crop disc (the engine's in-place product,
//   on the GPU when the frame is there);
// - its inpainting of the outside of the circle of one resampled frame (radius 2, 15 smoothing passes);
// - a plain reference in the same run: one bilinear resampling loop onto the same 1024² grid that applies
//   the disc as it goes;
// - `compute` in the default mode on one frame, milliseconds per stage in the counters (detection: the
//   two closings and opening passes; grid estimate: the three sinograms and the period search; refinement;
//   deformation; bake).
// - the whole correction at full size, default (arg 1) and Hough (arg 0) modes, on a 512² frame at 0.5 mm
//   with beads of radius 3 px every 40 px at 10° (−25° for Hough) and a radial distortion of 6 px at 240 px
//   (inwards for Hough): the accuracy in the counters (beads well inside the crop circle, those found once
//   and indexed, the field's error at the nodes and the corrected beads' offset from their nodes, in input
//   pixels); the test program runs the same checks on a smaller frame.
// Milliseconds per frame. Example:
//   OMP_NUM_THREADS=2 bench_GridCorrectionBench

#include "bench/BenchEnvironment.h"
#include "ct/grid/GridBasedDistortionCorrection.h"
#include "ct/imagemath/GridCorrectionExpressions.h"
#include "host/lib/Deformation.h"
#include "host/lib/ImageDescriptorWorld.h"
#include "host/lib/ImageInpaintingAlgorithm.h"
#include "host/lib/ImageResamplingAlgorithm.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "tests/ct/grid/BeadGridPhantom.h"
#include "tests/ct/grid/GridCorrectionTestAccess.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	const BeadGrid::Phantom& phantom()
	{
		Bench::environment();
		static const BeadGrid::Phantom p = [] {
			BeadGrid::Spec spec;
			spec.width = spec.height = 512;
			spec.spacing = {0.5, 0.5};
			spec.lattice = {{255.5 + 3.2, 255.5 - 6.7}, 40.0, 8.0};
			spec.radius = 5.0;
			spec.background = 0.9;
			spec.darkening = 0.6;
			spec.noiseSigma = 0.01;
			return BeadGrid::Phantom(spec);
		}();
		return p;
	}

	/// The target of a fully exposed 512² frame at 0.5 mm: radius 127.5 mm, spacing 2.5 · 127.5 / 1024.
	ImageDescriptorWorld target()
	{
		ImageDescriptor d(PixelType::Float, 1024, 1024, 1, 1);
		const double s = 2.5 * 127.5 / 1024.0;
		d.setSpacing(Eigen::Vector3d(s, s, 1.0), true);
		return ImageDescriptorWorld(d, Eigen::Matrix4d::Identity());
	}

	void BM_GridCorrectionConstructionOnly(benchmark::State& state)
	{
		const BeadGrid::Phantom& p = phantom();
		SharedImageSet set;
		set.setModality(Data::XRay);
		for (int k = 0; k < int(state.range(0)); ++k)
			set.add(std::shared_ptr<SharedImage>(p.image()));
		for (auto _ : state)
		{
			GridBasedDistortionCorrection grid(set);
			benchmark::DoNotOptimize(&grid);
		}
		state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
	}

	void BM_GridCorrectionConstructor(benchmark::State& state)
	{
		const BeadGrid::Phantom& p = phantom();
		for (auto _ : state)
		{
			state.PauseTiming();
			SharedImageSet set;
			set.setModality(Data::XRay);
			for (int k = 0; k < 4; ++k)
				set.add(std::shared_ptr<SharedImage>(p.image()));
			state.ResumeTiming();
			GridBasedDistortionCorrection grid(set);
			benchmark::DoNotOptimize(grid.resampledProjections());
		}
		state.SetItemsProcessed(int64_t(state.iterations()) * 4);
	}

	void BM_ResampleWithCropDisc(benchmark::State& state)
	{
		const BeadGrid::Phantom& p = phantom();
		SharedImageSet set(std::shared_ptr<SharedImage>(p.image()));
		for (auto _ : state)
		{
			ImageResamplingAlgorithm resampling(&set);
			resampling.p_resamplingMode = ImageResamplingAlgorithm::TargetDescriptors;
			resampling.setTargetDescriptors({target()});
			resampling.compute();
			std::unique_ptr<SharedImageSet> out = resampling.takeOutput().extractFirstImage();
			out->get(0)->syncGl();
			GridCorrectionExpressions::multiplyByCropDisc(*out);
			out->get(0)->syncMem();
			benchmark::DoNotOptimize(out->get(0)->mem());
		}
	}

	void BM_InpaintOutsideCircle(benchmark::State& state)
	{
		const BeadGrid::Phantom& p = phantom();
		SharedImageSet set(std::shared_ptr<SharedImage>(p.image()));
		ImageResamplingAlgorithm resampling(&set);
		resampling.p_resamplingMode = ImageResamplingAlgorithm::TargetDescriptors;
		resampling.setTargetDescriptors({target()});
		resampling.compute();
		std::unique_ptr<SharedImageSet> resampled = resampling.takeOutput().extractFirstImage();
		GridCorrectionExpressions::multiplyByCropDisc(*resampled);
		resampled->get(0)->syncMem();
		for (auto _ : state)
		{
			state.PauseTiming();
			auto frame = std::shared_ptr<SharedImage>(resampled->get(0)->clone());
			frame->setMask(GridCorrectionExpressions::makeCropCircleMask(*frame));
			SharedImageSet one(frame);
			state.ResumeTiming();
			ImageInpaintingAlgorithm inpainting(&one);
			inpainting.p_radius = 2;
			inpainting.p_smoothingPasses = 15;
			inpainting.compute();
			benchmark::DoNotOptimize(frame->mem());
		}
	}

	/// The reference: bilinear samples of the source on the 1024² grid, 0 outside the circle.
	void BM_PlainBilinearWithDiscReference(benchmark::State& state)
	{
		const BeadGrid::Phantom& p = phantom();
		const std::unique_ptr<SharedImage> source = p.image();
		const auto& in = dynamic_cast<const TypedImage<float>&>(*source->mem());
		const ImageDescriptorWorld t = target();
		const Eigen::Matrix4d map = source->worldToPixelMatrix() * t.pixelToWorldMatrix();
		std::vector<float> out(1024 * 1024);
		for (auto _ : state)
		{
			for (int y = 0; y < 1024; ++y)
				for (int x = 0; x < 1024; ++x)
				{
					const double tx = (x + 0.5) / 1024.0 - 0.5, ty = (y + 0.5) / 1024.0 - 0.5;
					float v = 0.0f;
					if (tx * tx + ty * ty < 0.16)
					{
						const double px = map(0, 0) * x + map(0, 1) * y + map(0, 3);
						const double py = map(1, 0) * x + map(1, 1) * y + map(1, 3);
						const int x0 = std::clamp(int(std::floor(px)), 0, 510), y0 = std::clamp(int(std::floor(py)), 0, 510);
						const double fx = std::clamp(px - x0, 0.0, 1.0), fy = std::clamp(py - y0, 0.0, 1.0);
						v = float((1 - fy) * ((1 - fx) * in.at(x0, y0) + fx * in.at(x0 + 1, y0)) +
								  fy * ((1 - fx) * in.at(x0, y0 + 1) + fx * in.at(x0 + 1, y0 + 1)));
					}
					out[size_t(y) * 1024 + size_t(x)] = v;
				}
			benchmark::DoNotOptimize(out.data());
			benchmark::ClobberMemory();
		}
	}

	/// `compute` in the default mode on one fixture frame, stage by stage (the stages `compute` and
	/// `detectGrid` run, called one after the other through the test access): milliseconds per stage in
	/// the counters, the whole run in the time.
	void BM_ComputeStages(benchmark::State& state)
	{
		using Access = GridBasedDistortionCorrectionTestAccess;
		using Clock = std::chrono::steady_clock;
		const BeadGrid::Phantom& p = phantom();
		double firstClosing = 0, firstOpening = 0;
		double detection = 0, estimate = 0, refinement = 0, deformation = 0, bake = 0;
		for (auto _ : state)
		{
			state.PauseTiming();
			SharedImageSet set;
			set.setModality(Data::XRay);
			set.add(std::shared_ptr<SharedImage>(p.image()));
			GridBasedDistortionCorrection grid(set);
			grid.p_inpaintBeads = false;
			grid.resampledProjections();
			state.ResumeTiming();
			const auto ms = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
			auto t0 = Clock::now();
			Access::computeBeadImageMorphologicalClosing(grid, 15);
			auto t1 = Clock::now();
			grid.getGridParams();
			auto t2 = Clock::now();
			grid.detectBeadsBasedOnGridParams();
			auto t2b = Clock::now();
			Access::updateCorrespondences(grid, false);
			Access::fitFromCorrespondences(grid);
			const double radius = grid.beadCenters() ? Access::medianRadius((*grid.beadCenters())[0]) : 0.0;
			const double scale = std::sqrt(std::abs(grid.resampledProjections()->get(0)->worldToPixelMatrix().topLeftCorner<2, 2>().determinant()));
			Access::computeBeadImageMorphologicalClosing(grid, int(std::ceil(radius * scale * 1.2)));
			grid.detectBeadsBasedOnGridParams();
			auto t3 = Clock::now();
			Access::cleanDetections(grid);
			Access::updateCorrespondences(grid, false);
			Access::fitFromCorrespondences(grid);
			Access::updateCorrespondences(grid, true);
			auto t4 = Clock::now();
			Access::createDeformation(grid);
			auto t5 = Clock::now();
			// The bake and the move onto the nodes: what `compute` does once the deformation exists.
			grid.compute();
			auto t6 = Clock::now();
			detection += ms(t0, t1) + ms(t2, t3);
			firstClosing += ms(t0, t1);
			firstOpening += ms(t2, t2b);
			estimate += ms(t1, t2);
			refinement += ms(t3, t4);
			deformation += ms(t4, t5);
			bake += ms(t5, t6);
			if (grid.status() != 0)
				state.SkipWithError("compute failed");
		}
		const double n = double(state.iterations());
		state.counters["detection_ms"] = detection / n;
		state.counters["firstClosing_ms"] = firstClosing / n;
		state.counters["firstOpening_ms"] = firstOpening / n;
		state.counters["gridEstimate_ms"] = estimate / n;
		state.counters["refinement_ms"] = refinement / n;
		state.counters["deformation_ms"] = deformation / n;
		state.counters["bakeAndCompute_ms"] = bake / n;
	}

	/// The end-to-end frame: 512² at 0.5 mm, beads of radius 1.5 mm on a 20 mm lattice, a radial distortion
	/// moving points 240 px from the centre by `shiftPx`.
	BeadGrid::Spec endToEndSpec(double angle, double shiftPx, uint64_t seed)
	{
		BeadGrid::Spec spec;
		spec.width = spec.height = 512;
		spec.spacing = {0.5, 0.5};
		spec.radius = 3.0;
		spec.lattice.period = 40.0;
		spec.lattice.angleDegrees = angle;
		spec.lattice.origin = {255.5, 255.5};
		spec.distortion = BeadGrid::Distortion::radial({255.5, 255.5}, shiftPx / (240.0 * 240.0 * 240.0));
		spec.noiseSigma = 0.01;
		spec.noiseSeed = seed;
		return spec;
	}

	void BM_EndToEndAccuracy(benchmark::State& state)
	{
		Bench::environment();
		const bool opening = state.range(0) != 0;
		const BeadGrid::Phantom p(opening ? endToEndSpec(10.0, 6.0, 7) : endToEndSpec(-25.0, -6.0, 8));
		const double pixel = p.spec().spacing.x();
		double inside = 0, found = 0, fieldMax = 0, fieldMean = 0, correctedMax = 0, correctedMean = 0, corrected = 0;
		for (auto _ : state)
		{
			SharedImageSet set;
			set.setModality(Data::XRay);
			const std::shared_ptr<SharedImage> input(p.image());
			set.add(input);
			GridBasedDistortionCorrection g(set);
			g.p_beadDetectionMode = opening ? GridBasedDistortionCorrection::MorphologicalClosing : GridBasedDistortionCorrection::HoughTransform;
			g.p_inpaintBeads = false;
			g.compute();
			state.PauseTiming();
			if (g.status() != 0 || !g.beadCenters() || g.latticeToBeads().empty() || !g.latticeToBeads()[0] || !input->deformation())
			{
				state.SkipWithError("compute failed");
				return;
			}
			const Eigen::Matrix3d h = *g.latticeToBeads()[0];
			const auto apply = [&](double i, double j) { return (h * Eigen::Vector3d(i, j, 1.0)).hnormalized().eval(); };
			const Eigen::Matrix4d toTexture = g.resampledProjections()->get(0)->worldToTextureMatrix();
			const auto wellInside = [&](const Eigen::Vector2d& w) {
				const Eigen::Vector4d t = toTexture * Eigen::Vector4d(w.x(), w.y(), 0.0, 1.0);
				return (Eigen::Vector2d(t.x(), t.y()) - Eigen::Vector2d(0.5, 0.5)).norm() <= 0.85 * 0.4;
			};
			inside = found = fieldMax = fieldMean = 0;
			for (const BeadGrid::Bead& b : p.beads())
			{
				if (!wellInside(b.distortedWorld))
					continue;
				++inside;
				const GridBasedDistortionCorrection::BeadDetection* hit = nullptr;
				int count = 0;
				for (const auto& d : (*g.beadCenters())[0])
					if (d.gridIndex && (d.center - b.distortedWorld).norm() < 0.5 * 3.0)
					{
						hit = &d;
						++count;
					}
				if (count != 1)
					continue;
				++found;
				const Eigen::Vector2d q = apply(hit->gridIndex->x(), hit->gridIndex->y());
				const double e = (input->deformation()->displacement(q) - (b.distortedWorld - q)).norm() / pixel;
				fieldMax = std::max(fieldMax, e);
				fieldMean += e;
			}
			fieldMean /= std::max(found, 1.0);
			// Darkness-weighted centroids of the corrected frame about the nodes well inside.
			const auto* pixels = static_cast<const TypedImage<float>*>(set.get(0)->mem());
			const Eigen::Matrix3d worldToPixel = p.pixelToWorldMatrix().inverse();
			correctedMax = correctedMean = corrected = 0;
			for (int i = -10; i <= 10; ++i)
				for (int j = -10; j <= 10; ++j)
				{
					const Eigen::Vector2d world = apply(i, j);
					if (!wellInside(world))
						continue;
					const Eigen::Vector2d node = (worldToPixel * world.homogeneous()).hnormalized();
					const int r = 7;
					if (node.x() < r + 1 || node.y() < r + 1 || node.x() > 510 - r || node.y() > 510 - r)
						continue;
					double sw = 0.0;
					Eigen::Vector2d sp = Eigen::Vector2d::Zero();
					for (int y = int(std::round(node.y())) - r; y <= int(std::round(node.y())) + r; ++y)
						for (int x = int(std::round(node.x())) - r; x <= int(std::round(node.x())) + r; ++x)
						{
							const double w = std::max(0.0, 0.95 - double(pixels->at(x, y, 0, 0)));
							sw += w;
							sp += w * Eigen::Vector2d(x, y);
						}
					if (sw <= 0.0)
						continue;
					const double e = (sp / sw - node).norm();
					correctedMax = std::max(correctedMax, e);
					correctedMean += e;
					++corrected;
				}
			correctedMean /= std::max(corrected, 1.0);
			state.ResumeTiming();
		}
		state.counters["beadsInside"] = inside;
		state.counters["beadsFound"] = found;
		state.counters["fieldErrMax_px"] = fieldMax;
		state.counters["fieldErrMean_px"] = fieldMean;
		state.counters["nodesChecked"] = corrected;
		state.counters["correctedOffMax_px"] = correctedMax;
		state.counters["correctedOffMean_px"] = correctedMean;
	}
}

BENCHMARK(BM_GridCorrectionConstructionOnly)->Arg(64)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_GridCorrectionConstructor)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(2);
BENCHMARK(BM_ResampleWithCropDisc)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_InpaintOutsideCircle)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_PlainBilinearWithDiscReference)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

BENCHMARK(BM_ComputeStages)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(2);

BENCHMARK(BM_EndToEndAccuracy)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
