/*
 * Checks two structural questions about a problem: does it have a linear gradient, and does it
 * have the isotropic total variation shape. A table pairs small builders with the two expected
 * answers; the loop builds a problem, asks both questions and drops it. Some rows build ready-made
 * problem kinds, the others assemble views from functionals and weights that live in the test
 * body, so these must outlast the loop. No solver runs and no values are compared.
 */
#include "ProblemTestUtils.h"

#include "ct/reconstruction/problems/DummyDevelopmentProblem.h"
#include "ct/reconstruction/problems/IsotropicTV.h"
#include "ct/reconstruction/problems/LeastSquaresIsotropicTV.h"
#include "ct/reconstruction/problems/LeastSquaresProblem.h"
#include "ct/reconstruction/problems/ProblemShape.h"
#include "ct/reconstruction/problems/StatisticallyWeightedLeastSquaresProblem.h"
#include "ct/reconstruction/problems/WeightedL2Pow2.h"

#include <gtest/gtest.h>

#include <functional>
#include <list>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::ProblemTest;

namespace
{
	/// A kind derived from the development problem counts as one.
	class DerivedDummyProblem : public DummyDevelopmentProblem
	{
	public:
		using DummyDevelopmentProblem::DummyDevelopmentProblem;
	};

	/// Kinds derived from the recognised functionals count as them.
	class DerivedIsotropicTV : public IsotropicTV
	{
	public:
		using IsotropicTV::IsotropicTV;
	};
}

TEST(ProblemShape, RecognisesLinearGradientsAndTheIsotropicTVShape)
{
	std::mt19937 rng(3142);
	auto x = OpTest::makeSet(1, 4, 3, 2);
	auto b = randomSet(2, 3, 2, rng);
	auto c = randomSet(1, 5, 1, rng);
	const Eigen::MatrixXf A = randomMatrix(12, 24, rng), B = randomMatrix(5, 24, rng);
	auto op = [&] { return std::make_unique<MatrixLinearOperator>(*x, *b, A); };

	// The functionals that the hand-made problems (solver views) below refer to.
	auto dataL2 = l2(*x, *b, A);
	// Its type derives from L2Pow2 and has to be recognised like the base.
	auto derivedL2 = probe(*x, *b, A);
	auto termL2 = l2(*x, *c, B);
	IsotropicTV tv(*x), tv2(*x);
	DerivedIsotropicTV derivedTV(*x);
	WeightedL2Pow2<StatisticalWeights> weighted(makeStatisticalWeights(*b), op(), b.get());
	// Views keep the addresses of these weights, so the case with weight 0 needs a variable that
	// holds 0.
	float w0 = 0.f, w1 = 0.01f, w2 = 1.f;
	using Terms = std::list<OptimizationProblem::RegTerm>;
	// Takes plain pointers and owns none of them; data may be null, as in the last row.
	auto view = [&](Functional* data, Terms terms) { return std::make_unique<OptimizationProblem>(*x, data, terms); };

	struct Case
	{
		const char* shape;
		std::function<std::unique_ptr<OptimizationProblem>()> make;
		// No row expects both answers to be true: an enabled TV term makes the gradient nonlinear.
		bool linearGradient;
		bool isotropicTV;
	};
	// Disabled terms are left out of both answers, even without a functional, whereas a weight of
	// 0 still counts. With the TV term off and the squared norm on, what remains has a linear
	// gradient; with both on, neither answer is true. The plain development problem gets false
	// twice, although its data term is an L2Pow2.
	const Case cases[] = {
		{"least squares", [&] { return std::make_unique<LeastSquaresProblem>(*x, op(), *b); }, true, false},
		{"least squares with isotropic TV", [&] { return std::make_unique<LeastSquaresIsotropicTV>(*x, op(), *b); }, false, true},
		{"the same with the TV term disabled",
			[&] {
				auto p = std::make_unique<LeastSquaresIsotropicTV>(*x, op(), *b);
				// The flag is changed after construction, so the answer has to come from the
				// current flags and not from the problem's type.
				p->regTerms().front().enabled = false;
				return p;
			},
			true, false},
		{"a solver's view whose TV term a handler switched off",
			[&] { return view(dataL2.get(), Terms{{&w1, &tv, false}}); }, true, false},
		{"a weight of 0 on the TV term", [&] { return view(dataL2.get(), Terms{{&w0, &tv, true}}); }, false, true},
		{"two terms, one an isotropic TV", [&] { return view(dataL2.get(), Terms{{&w1, &tv, true}, {&w2, termL2.get(), true}}); },
			false, false},
		{"two terms, the TV disabled", [&] { return view(dataL2.get(), Terms{{&w1, &tv, false}, {&w2, termL2.get(), true}}); },
			true, false},
		{"two TV terms, both disabled", [&] { return view(dataL2.get(), Terms{{&w1, &tv, false}, {&w2, &tv2, false}}); }, true,
			false},
		{"one enabled squared-norm term", [&] { return view(dataL2.get(), Terms{{&w2, termL2.get(), true}}); }, true, false},
		{"an enabled term without functional", [&] { return view(dataL2.get(), Terms{{&w2, nullptr, true}}); }, false, false},
		{"a disabled term without functional", [&] { return view(dataL2.get(), Terms{{&w2, nullptr, false}}); }, true, false},
		{"kinds derived from L2Pow2 and IsotropicTV", [&] { return view(derivedL2.get(), Terms{{&w1, &derivedTV, true}}); }, false,
			true},
		{"development problem", [&] { return std::make_unique<DummyDevelopmentProblem>(*x, op(), *b); }, false, false},
		{"kind derived from the development problem", [&] { return std::make_unique<DerivedDummyProblem>(*x, op(), *b); }, false,
			false},
		{"development problem given an isotropic TV term",
			[&] {
				auto p = std::make_unique<DummyDevelopmentProblem>(*x, op(), *b);
				// With this term added after construction, the development problem does count as
				// the TV shape.
				p->regTerms().push_back({&w1, &tv, true});
				return p;
			},
			false, true},
		{"statistically weighted least squares",
			[&] { return std::make_unique<StatisticallyWeightedLeastSquaresProblem>(*x, op(), *b); }, false, false},
		{"weighted data term with one isotropic TV", [&] { return view(&weighted, Terms{{&w1, &tv, true}}); }, false, false},
		{"isotropic TV as data term", [&] { return view(&tv2, Terms{{&w1, &tv, true}}); }, false, false},
		{"no data term", [&] { return view(nullptr, Terms{{&w1, &tv, true}}); }, false, false},
	};
	for (const Case& k : cases)
	{
		SCOPED_TRACE(k.shape);
		const std::unique_ptr<OptimizationProblem> problem = k.make();
		EXPECT_EQ(CT::detail::hasLinearGradient(*problem), k.linearGradient);
		EXPECT_EQ(CT::detail::isIsotropicTV(*problem), k.isotropicTV);
	}
}
