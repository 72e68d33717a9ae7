#include "tests/ct/reconstruction/solvers/SolverTestUtils.h"

#include "ct/reconstruction/handlers/AsdPocs.h"
#include "ct/reconstruction/operators/DiagonalOperatorTpl.h"
#include "ct/reconstruction/problems/IsotropicTV.h"
#include "ct/reconstruction/problems/L2Pow2.h"
#include "ct/reconstruction/problems/LeastSquaresIsotropicTV.h"
#include "ct/reconstruction/solvers/SQS.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/imagemath/ImageMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::SolverTest;

namespace
{
	const int n = 8;

	/// Isotropic total variation with forward differences and a zero border, by plain loops.
	double totalVariation(const std::vector<double>& v)
	{
		auto at = [&](int x, int y, int z) { return (x < n && y < n && z < n) ? v[(size_t(z) * n + y) * n + x] : 0.0; };
		double tv = 0.0;
		for (int z = 0; z < n; ++z)
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x)
				{
					const double c = at(x, y, z);
					const double dx = at(x + 1, y, z) - c, dy = at(x, y + 1, z) - c, dz = at(x, y, z + 1) - c;
					tv += std::sqrt(dx * dx + dy * dy + dz * dz);
				}
		return tv;
	}

	double distance(const std::vector<double>& a, const std::vector<double>& b)
	{
		double s = 0.0;
		for (size_t k = 0; k < a.size(); ++k)
			s += (a[k] - b[k]) * (a[k] - b[k]);
		return std::sqrt(s);
	}

	/// The denoising problem 1/2 |x - b|^2 + w TV(x): SQS fits x = b in its first iteration, then the TV
	/// steps act alone.
	struct Denoising
	{
		explicit Denoising(double noise, double value = 1.0)
		{
			std::mt19937 rng(11);
			std::normal_distribution<double> dist(0.0, noise);
			x = OpTest::makeSet(1, n, n, n);
			b = OpTest::makeSet(1, n, n, n, 1, [&](int, int k) {
				const int px = k % n, py = (k / n) % n, pz = k / (n * n);
				const bool inside = px >= 2 && px < 6 && py >= 2 && py < 6 && pz >= 2 && pz < 6;
				return (inside ? value : 0.0) + dist(rng);
			});
			problem = std::make_unique<LeastSquaresIsotropicTV>(
				*x, std::make_unique<DiagonalOperatorTpl<ImageMath::Scalar<float>>>(ImageMath::Scalar<float>(1.f), *x, b.get()), *b);
		}

		std::unique_ptr<SharedImageSet> x;
		std::unique_ptr<SharedImageSet> b;
		std::unique_ptr<LeastSquaresIsotropicTV> problem;
	};

	/// An isotropic TV whose gradient fails.
	class FailingTV : public IsotropicTV
	{
	public:
		using IsotropicTV::IsotropicTV;

	protected:
		Status gradientImpl(const SharedImageSet&, SharedImageSet&) const override { return Status::Failure; }
	};
}

TEST(AsdPocs, LowersTheTotalVariationWithinTheDataBound)
{
	Denoising d(0.1);
	SQS solver(*d.problem);
	solver.maxIterations = 1;
	ASSERT_EQ(solver.solve(nullptr), Status::Success);
	const std::vector<double> x = OpTest::values(*d.x, 0), b = OpTest::values(*d.b, 0);
	EXPECT_LT(totalVariation(x), 0.8 * totalVariation(b));
	// 20 steps of length d * lambda from x = b, d = |b| (the solution after the first iteration).
	const double bound = 20.0 * static_cast<const AsdPocs&>(*solver.eventHandlers()[6]).stepNorm() * LeastSquaresIsotropicTV::defaultFactor;
	EXPECT_NEAR(static_cast<const AsdPocs&>(*solver.eventHandlers()[6]).stepNorm(), std::sqrt(OpTest::dot(b, b)), 1e-3);
	EXPECT_GT(distance(x, b), 0.0);
	EXPECT_LE(distance(x, b), bound * (1 + 1e-5));
}

TEST(AsdPocs, StepsOfLengthZeroAndFlatSolutionsChangeNothing)
{
	{
		// lambda = 0: steps of length 0.
		Denoising d(0.1);
		SQS solver(*d.problem);
		*solver.problem().regTerms().front().factor = 0.f;
		solver.maxIterations = 2;
		ASSERT_EQ(solver.solve(nullptr), Status::Success);
		EXPECT_EQ(OpTest::values(*d.x, 0), OpTest::values(*d.b, 0));
	}
	{
		// A zero solution has a zero gradient: no step (the step length would divide by zero).
		Denoising d(0.0, 0.0);
		SQS solver(*d.problem);
		ASSERT_EQ(solver.solve(nullptr), Status::Success);
		for (double v : OpTest::values(*d.x, 0))
			ASSERT_EQ(v, 0.0);
	}
}

TEST(AsdPocs, AppliesOnlyToASingleIsotropicTerm)
{
	Denoising d(0.1);
	// A second term: AsdPocs stays out and both terms keep their flags.
	d.problem->regTerms().push_back(d.problem->regTerms().front());
	LogRecorder log;
	SQS solver(*d.problem);
	EXPECT_FALSE(solver.eventHandlers()[6]->getEnabled());
	for (const auto& term : solver.problem().regTerms())
		EXPECT_TRUE(term.enabled);
	EXPECT_FALSE(log.contains("TV regularization detected"));
	Properties written;
	solver.configuration(&written);
	EXPECT_FALSE(written.subProperties("EventHandlers")->contains("numAdsPocsIterations"));
}

TEST(AsdPocs, FailingGradientFailsTheRun)
{
	Denoising d(0.1);
	std::list<OptimizationProblem::RegTermOwning> terms;
	terms.push_back({0.01f, std::make_unique<FailingTV>(*d.x)});
	OptimizationProblem problem(*d.x, std::make_unique<L2Pow2>(
		std::make_unique<DiagonalOperatorTpl<ImageMath::Scalar<float>>>(ImageMath::Scalar<float>(1.f), *d.x, d.b.get()), d.b.get()),
		std::move(terms));
	SQS solver(problem);
	solver.maxIterations = 3;
	LogRecorder log;
	EXPECT_EQ(solver.solve(nullptr), Status::Failure);
	EXPECT_TRUE(log.contains(4, "CT.Solver", "The total-variation gradient of the ASD-POCS step cannot be formed."));
	// The first iteration's fit stays; no later iteration ran.
	EXPECT_EQ(OpTest::values(*d.x, 0), OpTest::values(*d.b, 0));
}
