// The calibration simulation's lens step: the inverse of the lens model (-0.9, 0.6, 0.001, -0.002, -0.5)
// as a dense field of a 1024 x 1024 frame (OpenCV's point undistortion, iterated to 1e-8 px), beside a
// plain per-pixel Newton inversion of the same radial-tangential model (OpenMP over rows, double
// precision, to 1e-10 px). Times in milliseconds per field.
//
//   build/release/bin/bench_CalibrationSimulationBench
//
// The whole simulation: one acquisition of 48 frames of 512² of the default helix (marker volume
// 220 x 220 x 388, 16 bit) rendered on the GPU, once without and once with the lens distortion, so that the
// difference is the per-frame distortion and bake; beside it a plain OpenMP ray-marcher through the same
// marker volume and geometry (half-voxel steps, trilinear samples) over a few frames. Counters give frames
// per second.

#include "ct/calibration/ConeBeamCalibrationSimulationAlgorithm.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/plugin/CTPlugin.h"
#include "host/core/Log.h"
#include "host/core/Resource.h"
#include "host/core/Properties.h"
#include "host/gl/Context.h"
#include "host/gl/GlDenseDeformation.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "host/gl/OpenCVDistortion.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"

#include <benchmark/benchmark.h>

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <cmath>
#include <vector>

using namespace Ostrelan;

namespace
{
	constexpr int kSize = 1024;
	const std::array<double, 5> kLens{-0.9, 0.6, 0.001, -0.002, -0.5};

	/// The camera of a 1024² frame of a 400 mm detector at 1200 mm, centred.
	Eigen::Matrix3d frameCamera()
	{
		Eigen::Matrix3d K = Eigen::Matrix3d::Identity();
		K(0, 0) = K(1, 1) = 1200.0 / (400.0 / kSize);
		K(0, 2) = K(1, 2) = (kSize - 1) / 2.0;
		return K;
	}

	/// The lens model on normalised coordinates and its Jacobian.
	Eigen::Vector2d distortNormalised(const Eigen::Vector2d& p, Eigen::Matrix2d& J)
	{
		const auto& k = kLens;
		const double x = p.x(), y = p.y(), r2 = x * x + y * y;
		const double radial = 1.0 + k[0] * r2 + k[1] * r2 * r2 + k[4] * r2 * r2 * r2;
		const double dRadial = k[0] + 2.0 * k[1] * r2 + 3.0 * k[4] * r2 * r2; // d radial / d r2
		J(0, 0) = radial + 2.0 * x * x * dRadial + 2.0 * k[2] * y + 6.0 * k[3] * x;
		J(0, 1) = 2.0 * x * y * dRadial + 2.0 * k[2] * x + 2.0 * k[3] * y;
		J(1, 0) = 2.0 * x * y * dRadial + 2.0 * k[2] * x + 2.0 * k[3] * y;
		J(1, 1) = radial + 2.0 * y * y * dRadial + 6.0 * k[2] * y + 2.0 * k[3] * x;
		return Eigen::Vector2d(x * radial + 2.0 * k[2] * x * y + k[3] * (r2 + 2.0 * x * x),
			y * radial + k[2] * (r2 + 2.0 * y * y) + 2.0 * k[3] * x * y);
	}

	/// Plain reference: per pixel, Newton's method on distort(p) = q in normalised coordinates.
	void newtonField(const Eigen::Matrix3d& K, std::vector<float>& field)
	{
		const double f = K(0, 0), c = K(0, 2), tolerance = 1e-10 / f;
#pragma omp parallel for schedule(static)
		for (int y = 0; y < kSize; ++y)
			for (int x = 0; x < kSize; ++x)
			{
				const Eigen::Vector2d q((x - c) / f, (y - c) / f);
				Eigen::Vector2d p = q;
				Eigen::Matrix2d J;
				for (int it = 0; it < 20; ++it)
				{
					const Eigen::Vector2d r = distortNormalised(p, J) - q;
					if (r.norm() < tolerance)
						break;
					p -= J.inverse() * r;
				}
				float* u = field.data() + 3 * (size_t(y) * kSize + size_t(x));
				u[0] = float((p.x() - q.x()) * f);
				u[1] = float((p.y() - q.y()) * f);
				u[2] = 0.0f;
			}
	}

	void BM_LensInverseOpenCV(benchmark::State& state)
	{
		const Eigen::Matrix3d K = frameCamera();
		for (auto _ : state)
		{
			auto field = OpenCV::convertOpenCVDistortionToInverseDeformation(kSize, kSize, kLens, K, true);
			if (!field)
				state.SkipWithError("no field");
			benchmark::DoNotOptimize(field.get());
		}
	}
	BENCHMARK(BM_LensInverseOpenCV)->Unit(benchmark::kMillisecond)->UseRealTime();

	void BM_LensInverseNewtonReference(benchmark::State& state)
	{
		const Eigen::Matrix3d K = frameCamera();
		std::vector<float> field(size_t(kSize) * kSize * 3);
		for (auto _ : state)
		{
			newtonField(K, field);
			benchmark::DoNotOptimize(field.data());
		}
		// How far the two fields lie apart, in pixels.
		const auto opencv = OpenCV::convertOpenCVDistortionToInverseDeformation(kSize, kSize, kLens, K, true);
		const float* values = static_cast<const float*>(opencv->displacementField().mem()->data());
		double largest = 0.0;
		for (size_t i = 0; i < field.size(); ++i)
			largest = std::max(largest, double(std::abs(values[i] - field[i])));
		state.counters["maxDifferencePx"] = largest;
	}
	BENCHMARK(BM_LensInverseNewtonReference)->Unit(benchmark::kMillisecond)->UseRealTime();

	constexpr int kSimFrames = 48, kSimSize = 512;

	/// The default-helix simulation with 48 frames of 512², no Poisson noise, lens distortion on or off.
	std::unique_ptr<CT::ConeBeamCalibrationSimulationAlgorithm> simulation(bool lens)
	{
		auto sim = std::make_unique<CT::ConeBeamCalibrationSimulationAlgorithm>();
		Properties p;
		Properties* projections = p.addSubProperties("Projections");
		projections->setParam("width", kSimSize);
		projections->setParam("height", kSimSize);
		projections->setParam("numberOfFrames", kSimFrames);
		projections->setParam("addPoissonNoise", false);
		p.addSubProperties("Distortion")->setParam("addCameraDistortion", lens);
		sim->configure(&p);
		return sim;
	}

	class InitialisablePlugin : public CT::CTPlugin
	{
	public:
		using CT::CTPlugin::init;
	};

	/// A context on this thread and the plug-in's shaders (never torn down: the program ends right after).
	GL::Context& context()
	{
		Log::setConsoleOutput(false);
		static GL::Context c;
		static InitialisablePlugin* plugin = new InitialisablePlugin;
		if (!Resource::findRepository("OstrelanCT"))
			plugin->init();
		return c;
	}

	void BM_SimulationRender(benchmark::State& state)
	{
		context();
		const bool lens = state.range(0) != 0;
		for (auto _ : state)
		{
			auto sim = simulation(lens);
			sim->compute();
			if (sim->status() != 0)
				state.SkipWithError("simulation failed");
		}
		state.counters["framesPerSecond"] = benchmark::Counter(double(kSimFrames) * double(state.iterations()), benchmark::Counter::kIsRate);
	}
	BENCHMARK(BM_SimulationRender)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

	/// Trilinear sample of a 16-bit volume at a voxel position (0 outside).
	double sample(const TypedImage<uint16_t>& v, const Eigen::Vector3d& p)
	{
		const int x0 = int(std::floor(p.x())), y0 = int(std::floor(p.y())), z0 = int(std::floor(p.z()));
		if (x0 < 0 || y0 < 0 || z0 < 0 || x0 + 1 >= v.width() || y0 + 1 >= v.height() || z0 + 1 >= v.slices())
			return 0.0;
		const double fx = p.x() - x0, fy = p.y() - y0, fz = p.z() - z0;
		double sum = 0.0;
		for (int dz = 0; dz < 2; ++dz)
			for (int dy = 0; dy < 2; ++dy)
				for (int dx = 0; dx < 2; ++dx)
					sum += (dx ? fx : 1 - fx) * (dy ? fy : 1 - fy) * (dz ? fz : 1 - fz) * v.at(x0 + dx, y0 + dy, z0 + dz);
		return sum;
	}

	/// Plain reference: per pixel a ray from the source through the pixel, half-voxel steps through the
	/// volume's box, trilinear samples summed.
	void BM_RayMarchReference(benchmark::State& state)
	{
		context();
		auto sim = simulation(false);
		Properties p;
		p.subProperties("Projections", true)->setParam("numberOfFrames", 4);
		sim->configure(&p);
		sim->compute();
		OwningDataList out = sim->takeOutput();
		SharedImageSet* volumeSet = nullptr;
		SharedImageSet* frames = nullptr;
		for (Data* d : out.all())
			if (auto* set = dynamic_cast<SharedImageSet*>(d))
			{
				if (set->kind() == Data::Volume && !volumeSet)
					volumeSet = set;
				else if (!frames && set != volumeSet)
					frames = set;
			}
		if (!volumeSet || !frames)
		{
			state.SkipWithError("no simulation");
			return;
		}
		const auto* volume = dynamic_cast<const TypedImage<uint16_t>*>(volumeSet->mem(0));
		const Eigen::Matrix4d worldToVoxel = volumeSet->get(0)->worldToPixelMatrix();
		const double step = 0.5 * volume->descriptor().spacing.minCoeff();
		const Eigen::Vector3d half = volume->descriptor().extent() / 2.0;
		const Eigen::Vector3d centre = volumeSet->matrixToWorld(0).block<3, 1>(0, 3);
		const int n = frames->size();
		std::vector<float> image(size_t(kSimSize) * kSimSize);
		for (auto _ : state)
			for (int i = 0; i < n; ++i)
			{
				const auto P = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(
					CT::ConeBeamMetadata::get(*frames).geometry().matrix(i, n), kSimSize, kSimSize);
				Eigen::Matrix3d K, R;
				Eigen::Vector3d t;
				ProjectiveGeometry::decomposeProjectionMatrix(P, K, R, t, true);
				const Eigen::Vector3d source = -R.transpose() * t;
				const Eigen::Matrix3d back = R.transpose() * K.inverse();
#pragma omp parallel for schedule(dynamic, 4)
				for (int y = 0; y < kSimSize; ++y)
					for (int x = 0; x < kSimSize; ++x)
					{
						const Eigen::Vector3d d = (back * Eigen::Vector3d(x, y, 1.0)).normalized();
						// Slab intersection with the volume's box.
						double t0 = 0.0, t1 = 1e9;
						for (int a = 0; a < 3; ++a)
						{
							const double lo = (centre[a] - half[a] - source[a]) / d[a], hi = (centre[a] + half[a] - source[a]) / d[a];
							t0 = std::max(t0, std::min(lo, hi));
							t1 = std::min(t1, std::max(lo, hi));
						}
						double sum = 0.0;
						for (double s = t0; s < t1; s += step)
							sum += sample(*volume, (worldToVoxel * (source + s * d).homogeneous()).head<3>());
						image[size_t(y) * kSimSize + size_t(x)] = float(sum * step);
					}
				benchmark::DoNotOptimize(image.data());
			}
		state.counters["framesPerSecond"] = benchmark::Counter(double(n) * double(state.iterations()), benchmark::Counter::kIsRate);
	}
	BENCHMARK(BM_RayMarchReference)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
}

BENCHMARK_MAIN();
