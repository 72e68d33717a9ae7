// Time of the marker calibration's bundle adjustment (sparse: normal-matrix blocks, one symamd ordering and
// symbolic LDLᵀ per init, one numeric factorisation per iteration) beside a plain dense reference of the same
// iterations (the full Jacobian as a matrix, JᵀJ, Eigen's dense LDLT).
//
// Each benchmark iteration runs init and a fixed number of iterations from the same perturbed start. Sizes:
// frames × markers; 36 × 10 is a short scan of the default phantom, 100 × 12 a typical C-arm run, 400 × 40 a
// long run of a larger phantom (sparse only: the dense reference needs minutes there).

#include "ct/calibration/BundleAdjuster.h"
#include "host/core/Log.h"
#include "tests/ct/calibration/CalibrationTestUtils.h"

#include <benchmark/benchmark.h>

#include <Eigen/Dense>

#include <cmath>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::CalibrationTest;

namespace
{
	constexpr int kIterations = 5;

	struct Problem
	{
		Eigen::Matrix3d K;
		std::vector<Eigen::Matrix3d> R;
		std::vector<Eigen::Vector3d> t;
		std::vector<Eigen::Vector3d> X;
		Observations observations;
		Visibility visibility;

		Problem(int frames, int markers)
		{
			const auto cameras = sphereCapCameras(intrinsics(1000, 1000, 512, 384), frames, 700.0, 30.0);
			X = helixMarkers(markers, 50.0 / markers, 360.0 / markers, 120.0);
			visibility = visibilityWithHoles(frames, markers);
			observations = observationLists(projectAll(cameras, X), visibility);
			K = cameras[0].K;
			K(0, 0) *= 1.02;
			K(1, 1) = K(0, 0);
			for (size_t i = 0; i < cameras.size(); ++i)
			{
				R.push_back(rotation(0.01, Eigen::Vector3d(std::cos(1.0 * i), 1.0, 0.2)) * cameras[i].R);
				t.push_back(cameras[i].t + Eigen::Vector3d(2.0, -1.0, 3.0));
			}
			for (auto& p : X)
				p += Eigen::Vector3d(0.5, -0.5, 0.25);
		}
	};

	// The plain dense reference: the same camera model, parameters and damping, every matrix dense.
	void denseIterations(Problem& p, int iterations)
	{
		const int F = int(p.R.size()), P = int(p.X.size()), n = 3 + 6 * F + 3 * P;
		double mu = -1.0;
		for (int it = 0; it < iterations; ++it)
		{
			Eigen::MatrixXd J = Eigen::MatrixXd::Zero(2 * F * P, n);
			Eigen::VectorXd r = Eigen::VectorXd::Zero(2 * F * P);
			const double f = p.K(0, 0);
			for (int i = 0; i < F; ++i)
			{
				int j = 0;
				for (int k = 0; k < P; ++k)
				{
					if (!p.visibility(i, k))
						continue;
					const Eigen::Vector3d RX = p.R[size_t(i)] * p.X[size_t(k)];
					const Eigen::Vector3d Y = RX + p.t[size_t(i)];
					const double z = Y.z();
					const int row = 2 * (i * P + k);
					r(row) = f * Y.x() / z + p.K(0, 2) - p.observations[size_t(i)][size_t(j)].x();
					r(row + 1) = f * Y.y() / z + p.K(1, 2) - p.observations[size_t(i)][size_t(j)].y();
					++j;
					Eigen::Matrix<double, 2, 3> d;
					d << f / z, 0, -f * Y.x() / (z * z), 0, f / z, -f * Y.y() / (z * z);
					J(row, 0) = Y.x() / z;
					J(row + 1, 0) = Y.y() / z;
					J(row, 1) = 1.0;
					J(row + 1, 2) = 1.0;
					Eigen::Matrix3d cross;
					cross << 0, -RX.z(), RX.y(), RX.z(), 0, -RX.x(), -RX.y(), RX.x(), 0;
					J.block<2, 3>(row, 3 + 6 * i) = -d * cross;
					J.block<2, 3>(row, 6 + 6 * i) = d;
					J.block<2, 3>(row, 3 + 6 * F + 3 * k) = d * p.R[size_t(i)];
				}
			}
			const Eigen::MatrixXd A = J.transpose() * J;
			const Eigen::VectorXd b = J.transpose() * r;
			if (mu < 0)
				mu = 1e-3 * A.diagonal().maxCoeff();
			Eigen::MatrixXd damped = A;
			damped.diagonal() *= (1.0 + mu);
			const Eigen::VectorXd step = -damped.ldlt().solve(b);
			p.K(0, 0) += step(0);
			p.K(1, 1) = p.K(0, 0);
			p.K(0, 2) += step(1);
			p.K(1, 2) += step(2);
			for (int i = 0; i < F; ++i)
			{
				const Eigen::Vector3d w = step.segment<3>(3 + 6 * i);
				if (w.norm() > 0)
					p.R[size_t(i)] = rotation(w.norm(), w) * p.R[size_t(i)];
				p.t[size_t(i)] += step.segment<3>(6 + 6 * i);
			}
			for (int k = 0; k < P; ++k)
				p.X[size_t(k)] += step.segment<3>(3 + 6 * F + 3 * k);
			mu /= 3.0;
		}
	}

	void BM_BundleAdjusterSparse(benchmark::State& state)
	{
		Log::setConsoleOutput(false);
		const Problem start(int(state.range(0)), int(state.range(1)));
		for (auto _ : state)
		{
			Problem p = start;
			BundleAdjuster ba(1.0);
			ba.init(int(p.R.size()), int(p.X.size()));
			ba.optimize(p.K, p.R, p.t, p.X, p.observations, p.visibility, kIterations, 0.0, 0.0, 0.0, 0.0, nullptr);
			benchmark::DoNotOptimize(p.K);
		}
		state.counters["parameters"] = double(3 + 6 * state.range(0) + 3 * state.range(1));
	}

	void BM_BundleAdjusterDenseReference(benchmark::State& state)
	{
		const Problem start(int(state.range(0)), int(state.range(1)));
		for (auto _ : state)
		{
			Problem p = start;
			denseIterations(p, kIterations);
			benchmark::DoNotOptimize(p.K);
		}
		state.counters["parameters"] = double(3 + 6 * state.range(0) + 3 * state.range(1));
	}
}

BENCHMARK(BM_BundleAdjusterSparse)->Args({36, 10})->Args({100, 12})->Args({400, 40})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BundleAdjusterDenseReference)->Args({36, 10})->Args({100, 12})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
