// The calibration simulation's lens step: the inverse of the lens model (-0.9, 0.6, 0.001, -0.002, -0.5)
// as a dense field of a 1024 x 1024 frame (OpenCV's point undistortion, iterated to 1e-8 px), beside a
// plain per-pixel Newton inversion of the same radial-tangential model (OpenMP over rows, double
// precision, to 1e-10 px). Times in milliseconds per field.
//
//   build/release/bin/bench_CalibrationSimulationBench

#include "host/gl/GlDenseDeformation.h"
#include "host/gl/OpenCVDistortion.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"

#include <benchmark/benchmark.h>

#include <Eigen/Dense>

#include <algorithm>
#include <array>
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
}

BENCHMARK_MAIN();
